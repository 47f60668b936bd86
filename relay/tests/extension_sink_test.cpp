#include "relay/sink/extension_sink.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <ranges>

#include "relay/sink/microphone_sink.hpp"
#include "support/relay_seams.hpp"

namespace vcam {
namespace {

using namespace std::chrono_literals;

// Opens writers that record their calls and answer as scripted.
struct ScriptedClient {
  std::function<void()> during_open;
  std::int32_t open_code = 1;    // 0 opens; else the OpenFailure's number
  std::int32_t push_result = 0;  // a PushResult's number
  bool fills = false;            // writers offer their buffers for filling in place
  int made = 0;                  // writers opened
  std::vector<std::string> calls;
};

class ScriptedWriter final : public CameraWriter {
 public:
  explicit ScriptedWriter(std::shared_ptr<ScriptedClient> client) : client_(std::move(client)) {}
  ~ScriptedWriter() override { client_->calls.push_back("close"); }
  PushResult push(const std::uint8_t*, std::size_t stride) override {
    client_->calls.push_back("push " + std::to_string(stride));
    return static_cast<PushResult>(client_->push_result);
  }
  PushResult push_filled(FillPicture fill) override {
    client_->calls.push_back("fill");
    if (client_->push_result == 0) {
      std::vector<std::uint8_t> buffer(5120 * 720);
      fill(buffer.data(), 5120);
    }
    return static_cast<PushResult>(client_->push_result);
  }
  bool fills_in_place() const override { return client_->fills; }

 private:
  std::shared_ptr<ScriptedClient> client_;
};

OpenWriter scripted_opener(std::shared_ptr<ScriptedClient> client) {
  return [client](std::string_view uid, std::int32_t w, std::int32_t h) -> OpenedWriter {
    if (client->during_open) client->during_open();
    client->calls.push_back("open " + std::string(uid) + " " + std::to_string(w) + "x" +
                            std::to_string(h));
    if (client->open_code != 0) {
      return std::unexpected(static_cast<OpenFailure>(client->open_code));
    }
    ++client->made;
    return std::make_unique<ScriptedWriter>(client);
  };
}

struct SinkRig {
  std::shared_ptr<ScriptedClient> client = std::make_shared<ScriptedClient>();
  std::shared_ptr<rt::ManualClock> clock = std::make_shared<rt::ManualClock>();
  std::optional<ExtensionSink> sink{std::in_place, scripted_opener(client), clock};
  std::vector<std::uint8_t> canvas = std::vector<std::uint8_t>(3'686'400);

  std::string push() {
    auto r = sink->push_bgra(canvas, 5120);
    return r ? "ok" : r.error().message;
  }
};

// The policy both sinks open their writers by: steps of (time passed, what happened), and
// whether a push may then open.
TEST(OpenPolicy, OpensAtOnceThenOncePerIntervalFromTheEndOfEachAttempt) {
  enum class Step { Nothing, Ended, Forget };
  struct Case {
    std::chrono::milliseconds after;
    Step step;
    bool may_open;  // afterwards
  };
  auto clock = std::make_shared<vcam::rt::ManualClock>();
  vcam::OpenPolicy policy(clock);
  const Case cases[] = {
      {0ms, Step::Nothing, true},      // never tried
      {0ms, Step::Ended, false},       // an attempt ended
      {1999ms, Step::Nothing, false},  // not yet
      {1ms, Step::Nothing, true},      // 2 s after its end
      {0ms, Step::Ended, false},       // a writer went
      {500ms, Step::Forget, true},     // idle: at once again
      {0ms, Step::Ended, false},      {2500ms, Step::Nothing, true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(i);
    clock->advance(c.after);
    if (c.step == Step::Ended) policy.ended();
    if (c.step == Step::Forget) policy.forget();
    EXPECT_EQ(policy.may_open(), c.may_open);
  }
  // One line per cause: a repeated text is no news, a new one is, and after an open the old one is
  // news again.
  EXPECT_TRUE(policy.failed("no microphone"));
  EXPECT_FALSE(policy.failed("no microphone"));
  EXPECT_TRUE(policy.failed("no PipeWire"));
  policy.forget();
  EXPECT_FALSE(policy.failed("no PipeWire"));
  policy.opened();
  EXPECT_TRUE(policy.failed("no PipeWire"));
}

TEST(ExtensionSink, ThrottlesOpenAttemptsAndNamesEachCause) {
  SinkRig rig;
  EXPECT_EQ(rig.push(), "Vantorel Camera is not installed or not approved yet");
  rig.clock->advance(1999ms);
  EXPECT_EQ(rig.push(), "camera extension not available yet");
  EXPECT_EQ(rig.client->calls.size(), 1u) << "no attempt within 2 s";
  rig.clock->advance(1ms);
  rig.client->open_code = 3;
  EXPECT_EQ(rig.push(), "could not open the camera extension (code 3)");
  rig.clock->advance(2s);
  rig.client->open_code = 0;
  test::LogCapture logs;
  EXPECT_EQ(rig.push(), "ok");
  EXPECT_EQ(logs->texts(spdlog::level::info),
            std::vector<std::string>{"vcam: PipeWire camera extension sink open"});
  EXPECT_EQ(logs->lines()[0].target, "vcam_core::sink::pipewire");
  EXPECT_EQ(rig.client->calls.back(), "push 5120");
  EXPECT_EQ(rig.client->calls[2], "open 5B1E3C0A-6F0B-4C55-9D1A-7C11A5E0CA4E 1280x720");
}

// Once a writer that offers its buffers is open, canvases are written into them in place; a
// dropped picture is never drawn, and a rejected one ends the writer as a rejected copy does.
TEST(ExtensionSink, FillsInPlaceOnceTheWriterOffersItsBuffers) {
  SinkRig rig;
  rig.client->open_code = 0;
  rig.client->fills = true;
  EXPECT_FALSE(rig.sink->fills_in_place()) << "no writer yet";
  EXPECT_EQ(rig.push(), "ok");  // the first canvas opens the writer, by copy
  ASSERT_TRUE(rig.sink->fills_in_place());
  int drawn = 0;
  auto draw = [&](std::uint8_t*, std::size_t stride) {
    ++drawn;
    EXPECT_EQ(stride, 5120u);
  };
  EXPECT_TRUE(rig.sink->push_filled(draw));
  EXPECT_EQ(drawn, 1);
  rig.client->push_result = 1;  // dropped: no free buffer
  EXPECT_TRUE(rig.sink->push_filled(draw));
  EXPECT_EQ(drawn, 1);
  rig.client->push_result = -1;  // unlinked
  auto rejected = rig.sink->push_filled(draw);
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().message, "camera extension rejected frame (code -1)");
  EXPECT_FALSE(rig.sink->fills_in_place()) << "the writer is gone";
  EXPECT_EQ(rig.client->calls.back(), "close");
}

TEST(ExtensionSink, TheWaitCountsFromTheEndOfASlowFailedAttempt) {
  SinkRig rig;
  rig.client->during_open = [&rig] { rig.clock->advance(1500ms); };
  EXPECT_EQ(rig.push(), "Vantorel Camera is not installed or not approved yet");
  rig.client->during_open = nullptr;
  rig.clock->advance(1999ms);
  EXPECT_EQ(rig.push(), "camera extension not available yet") << "2 s after the start, not the end";
  EXPECT_EQ(rig.client->calls.size(), 1u);
  rig.clock->advance(1ms);
  EXPECT_EQ(rig.push(), "Vantorel Camera is not installed or not approved yet");
  EXPECT_EQ(rig.client->calls.size(), 2u);
}

TEST(ExtensionSink, DroppedFramesSucceedRejectedOnesCloseTheInput) {
  SinkRig rig;
  rig.client->open_code = 0;
  EXPECT_EQ(rig.push(), "ok");
  rig.client->push_result = 1;
  EXPECT_EQ(rig.push(), "ok") << "a full queue drops the frame silently";
  rig.client->push_result = -1;
  rig.clock->advance(500ms);
  EXPECT_EQ(rig.push(), "camera extension rejected frame (code -1)");
  EXPECT_EQ(rig.client->calls.back(), "close");
  rig.client->push_result = 0;
  EXPECT_EQ(rig.push(), "camera extension not available yet") << "the last attempt was 0.5 s ago";
  rig.clock->advance(1500ms);
  EXPECT_EQ(rig.push(), "ok") << "reopened 2 s after the last attempt";
}

TEST(ExtensionSink, AWriterThatNeverLinkedWaitsTwoSecondsFromItsEnd) {
  SinkRig rig;
  rig.client->open_code = 0;
  rig.client->push_result = 1;  // dropped while the input links
  EXPECT_EQ(rig.push(), "ok");
  rig.clock->advance(2s);
  rig.client->push_result = -3;
  EXPECT_EQ(rig.push(), "camera extension rejected frame (code -3)");
  EXPECT_EQ(rig.client->calls.back(), "close");
  rig.client->push_result = 0;
  rig.clock->advance(1999ms);
  EXPECT_EQ(rig.push(), "camera extension not available yet");
  rig.clock->advance(1ms);
  EXPECT_EQ(rig.push(), "ok");
}

TEST(ExtensionSink, ClosesOnIdleAndOnDestructionOnly) {
  SinkRig rig;
  rig.sink->idle();
  EXPECT_TRUE(rig.client->calls.empty()) << "idle on a never-opened sink touches nothing";
  rig.client->open_code = 0;
  EXPECT_EQ(rig.push(), "ok");
  rig.sink->idle();
  EXPECT_EQ(rig.client->calls.back(), "close");
  rig.clock->advance(2s);
  EXPECT_EQ(rig.push(), "ok");
  rig.sink.reset();
  EXPECT_EQ(rig.client->calls.back(), "close");
  EXPECT_EQ(std::count(rig.client->calls.begin(), rig.client->calls.end(), "close"), 2);
}

TEST(ExtensionSink, ACanvasThatBreaksThePreconditionAbortsNamingIt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SinkRig rig;
  rig.client->open_code = 0;
  const auto short_canvas = std::span(rig.canvas).first(5120 * 719);
  EXPECT_DEATH((void)rig.sink->push_bgra(short_canvas, 5120),
               "ExtensionSink::push_bgra: precondition failed: .*data.size\\(\\) >= stride");
  EXPECT_DEATH((void)rig.sink->push_bgra(rig.canvas, 5116), "stride >= CANVAS_STRIDE");
  EXPECT_TRUE(rig.client->calls.empty()) << "nothing was opened for a canvas it refused";
}

// Writers of the microphone's feed that record their calls and answer as scripted.
struct ScriptedMicrophone {
  std::optional<std::string> open_failure;  // none: opens
  bool lost = false;                        // the open writer's connection broke
  int opened = 0, closed = 0, attempts = 0;
  std::size_t samples = 0;
};

class ScriptedMicrophoneWriter final : public MicrophoneWriter {
 public:
  explicit ScriptedMicrophoneWriter(std::shared_ptr<ScriptedMicrophone> script)
      : script_(std::move(script)) {}
  ~ScriptedMicrophoneWriter() override { ++script_->closed; }
  void push(std::span<const float> samples) override { script_->samples += samples.size(); }
  std::optional<std::string> broken() override {
    if (!script_->lost) return std::nullopt;
    return "lost PipeWire";
  }
  std::chrono::microseconds queued() const override { return 10ms; }
  void hold(std::chrono::microseconds) override {}

 private:
  std::shared_ptr<ScriptedMicrophone> script_;
};

// The camera's sink and the microphone's open their writers by one policy: the same steps give the
// same attempts in both, and a cause that repeats is said once. They part in one place: after the
// relay went idle the microphone opens at once for the next persona's sound, while the camera keeps
// its interval.
TEST(OpenPolicy, BothSinksOpenTheirWritersByIt) {
  enum class Do { PushFailing, PushOpening, LoseAndPush, Idle };
  struct Outcome {
    int attempts;  // open attempts so far
    bool open;     // a writer is open afterwards
  };
  struct Step {
    std::chrono::milliseconds after;
    Do action;
    Outcome camera;
    std::optional<Outcome> microphone = std::nullopt;  // as the camera's unless said
  };
  const Step steps[] = {
      {0ms, Do::PushFailing, {1, false}},     // the first push opens at once
      {1999ms, Do::PushFailing, {1, false}},  // not within 2 s of the attempt
      {1ms, Do::PushFailing, {2, false}},     // the same cause again
      {2s, Do::PushOpening, {3, true}},
      {10s, Do::LoseAndPush, {3, false}},  // a lost writer goes, with what it was given
      {0ms, Do::PushOpening, {4, true}},   // the last attempt was long ago
      {500ms, Do::LoseAndPush, {4, false}},
      {0ms, Do::PushOpening, {4, false}},  // the last attempt was 0.5 s ago
      {1500ms, Do::PushOpening, {5, true}},
      {0ms, Do::Idle, {5, false}},
      {0ms, Do::PushOpening, {5, false}, Outcome{6, true}},
      {2s, Do::PushOpening, {6, true}, Outcome{6, true}},
  };

  // The camera's sink over scripted camera writers.
  SinkRig camera;
  std::vector<std::string> camera_texts;
  // The microphone's sink over scripted microphone writers.
  auto microphone = std::make_shared<ScriptedMicrophone>();
  auto clock = std::make_shared<rt::ManualClock>();
  MicrophoneSink sound(
      [microphone]() -> OpenedMicrophoneWriter {
        ++microphone->attempts;
        if (microphone->open_failure) return std::unexpected(*microphone->open_failure);
        ++microphone->opened;
        microphone->lost = false;
        return std::make_unique<ScriptedMicrophoneWriter>(microphone);
      },
      clock);
  const std::vector<float> samples(480, 0.5f);
  std::size_t written = 0;
  test::LogCapture logs;

  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const auto& step = steps[i];
    SCOPED_TRACE(i);
    camera.clock->advance(step.after);
    clock->advance(step.after);
    switch (step.action) {
      case Do::PushFailing:
        camera.client->open_code = 1;
        microphone->open_failure = "no microphone in the graph";
        camera_texts.push_back(camera.push());
        sound.push(samples);
        break;
      case Do::PushOpening:
        camera.client->open_code = 0;
        camera.client->push_result = 0;
        microphone->open_failure.reset();
        camera_texts.push_back(camera.push());
        sound.push(samples);
        break;
      case Do::LoseAndPush:
        camera.client->push_result = -1;
        microphone->lost = true;
        camera_texts.push_back(camera.push());
        sound.push(samples);
        break;
      case Do::Idle:
        camera.sink->idle();
        sound.idle();
        break;
    }
    const auto camera_attempts = std::ranges::count_if(
        camera.client->calls, [](const std::string& call) { return call.starts_with("open "); });
    const auto camera_closes = std::ranges::count(camera.client->calls, std::string("close"));
    const Outcome sound_outcome = step.microphone.value_or(step.camera);
    EXPECT_EQ(camera_attempts, step.camera.attempts) << "camera";
    EXPECT_EQ(camera.client->made > camera_closes, step.camera.open) << "camera";
    EXPECT_EQ(microphone->attempts, sound_outcome.attempts) << "microphone";
    EXPECT_EQ(microphone->opened > microphone->closed, sound_outcome.open) << "microphone";
    EXPECT_EQ(sound.queued(), sound_outcome.open ? 10ms : 0ms);
    if (sound_outcome.open) written += samples.size();
  }
  // One text per cause: the camera's two failures read alike, and the microphone said its once.
  EXPECT_EQ(camera_texts[0], camera_texts[2]);
  EXPECT_EQ(logs->texts(spdlog::level::warn),
            std::vector<std::string>{"vcam: microphone: no microphone in the graph"});
  EXPECT_EQ(microphone->samples, written) << "only pushes that found a writer write";
}

// A platform that has not yet said what is there is asked again at the next canvas: that was no
// attempt, and starts no wait.
TEST(ExtensionSink, APlatformNotReadyYetIsAskedAgainAtTheNextCanvas) {
  SinkRig rig;
  rig.client->open_code = 4;
  EXPECT_EQ(rig.push(), "waiting for PipeWire to describe its graph");
  rig.client->open_code = 0;
  EXPECT_EQ(rig.push(), "ok");
  EXPECT_EQ(rig.client->calls.size(), 3u) << "two opens and a push";
}

}  // namespace
}  // namespace vcam
