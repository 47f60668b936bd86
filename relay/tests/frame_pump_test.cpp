#include "relay/frame_pump.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "support/relay_seams.hpp"
#include "vcam/runtime/task.hpp"

namespace vcam {
namespace {

using namespace std::chrono_literals;
using test::SinkCall;

// A manual clock that can run something when the pump next reads it (after taking a frame and
// before converting it).
class HookClock final : public rt::MonotonicClock {
 public:
  time_point now() const override {
    if (auto hook = std::exchange(hook_, nullptr)) hook();
    return clock_.now();
  }
  void advance(std::chrono::steady_clock::duration by) { clock_.advance(by); }
  void on_next_read(std::function<void()> hook) { hook_ = std::move(hook); }

 private:
  rt::ManualClock clock_;
  mutable std::function<void()> hook_;
};

// A pump on a test-driven io_context, fed one frame at a time.
struct PumpRig {
  asio::io_context context;
  std::shared_ptr<HookClock> clock = std::make_shared<HookClock>();
  std::shared_ptr<test::SinkRecord> record = std::make_shared<test::SinkRecord>();
  std::shared_ptr<SinkSlot> sink =
      std::make_shared<SinkSlot>(std::make_unique<test::RecordingSink>(record));
  std::shared_ptr<StatusPublisher> status =
      std::make_shared<StatusPublisher>(VcamStatus::waiting_for_persona());
  std::shared_ptr<test::FakeVideoTrack> track = std::make_shared<test::FakeVideoTrack>();
  std::vector<VcamStatus> published;
  rt::CancelSource cancel;
  rt::Task pump;

  explicit PumpRig(std::shared_ptr<const PictureHold> hold = nullptr) {
    status->add_tap([this](const VcamStatus& s) { published.push_back(s); });
    pump =
        rt::spawn(context.get_executor(),
                  pump_frames(track, sink, status, clock, cancel.token(), std::move(hold)), cancel);
    test::settle(context);
  }
  ~PumpRig() {
    track->end();
    test::settle(context);
  }

  // Delivers a frame `after` the previous one and lets the pump handle it.
  void frame(std::chrono::milliseconds after, std::uint32_t w = 1280, std::uint32_t h = 720) {
    clock->advance(after);
    ASSERT_TRUE(track->deliver_solid(w, h));
    test::settle(context);
  }
  std::size_t pushes() { return record->count(SinkCall::Kind::Push); }
};

TEST(FramePump, AcceptsTheFirstFrameAtOnceThenPacesBy25ms) {
  PumpRig rig;
  rig.frame(0ms);
  EXPECT_EQ(rig.pushes(), 1u) << "the very first frame is accepted";
  rig.frame(24ms);
  EXPECT_EQ(rig.pushes(), 1u) << "24 ms after the last accepted frame: dropped";
  rig.frame(1ms);
  EXPECT_EQ(rig.pushes(), 2u) << "25 ms after the last accepted frame: accepted";
  rig.frame(25ms);
  EXPECT_EQ(rig.pushes(), 3u);
  // Acceptance time, not a schedule: 10 + 20 ms later the next frame passes, 10 + 10 does not.
  rig.frame(10ms);
  rig.frame(10ms);
  EXPECT_EQ(rig.pushes(), 3u);
  rig.frame(20ms);
  EXPECT_EQ(rig.pushes(), 4u);
  std::lock_guard lock(rig.record->mutex);
  for (auto& call : rig.record->calls) {
    EXPECT_EQ(call, (SinkCall{SinkCall::Kind::Push, 3'686'400, 5120}));
  }
}

TEST(FramePump, PublishesStreamingOnEverySizeChangeBeforePushing) {
  test::LogCapture logs;
  PumpRig rig;
  rig.frame(0ms, 1920, 1080);
  ASSERT_EQ(rig.published.size(), 1u);
  EXPECT_EQ(rig.published[0], VcamStatus::streaming(1920, 1080));
  rig.frame(1000ms, 1920, 1080);
  rig.frame(40ms, 640, 360);
  rig.frame(40ms, 640, 360);
  EXPECT_EQ(rig.published,
            (std::vector{VcamStatus::streaming(1920, 1080), VcamStatus::streaming(640, 360)}));
  EXPECT_EQ(
      logs->texts(spdlog::level::info),
      (std::vector<std::string>{"vcam: persona video 1920x1080", "vcam: persona video 640x360"}));
  EXPECT_EQ(rig.pushes(), 4u);
}

// A peer that changes its picture's size with every picture: one status and one log line a second,
// each with the size of the moment, and every picture still pushed; a size that changes back
// before its report is no change.
TEST(FramePump, SizeChangesAreReportedAtMostOnceASecond) {
  test::LogCapture logs;
  PumpRig rig;
  rig.frame(0ms, 640, 360);
  for (int i = 1; i <= 90; ++i) rig.frame(33ms, i % 2 == 0 ? 640 : 320, i % 2 == 0 ? 360 : 180);
  EXPECT_EQ(rig.published,
            (std::vector{VcamStatus::streaming(640, 360), VcamStatus::streaming(320, 180),
                         VcamStatus::streaming(640, 360)}))
      << "reports at 0 s, at the first picture after 1 s (an odd one) and after 2 s (even)";
  EXPECT_EQ(logs->texts(spdlog::level::info).size(), 3u);
  EXPECT_EQ(rig.pushes(), 91u);

  PumpRig back;
  back.frame(0ms, 640, 360);
  back.frame(500ms, 320, 180);
  back.frame(500ms, 640, 360);
  back.frame(500ms, 640, 360);
  EXPECT_EQ(back.published, std::vector{VcamStatus::streaming(640, 360)});
}

TEST(FramePump, PublishesStreamingEvenWhenThePushFails) {
  PumpRig rig;
  rig.record->results.push_back(fail("camera extension not available yet"));
  rig.frame(0ms, 1920, 1080);
  EXPECT_EQ(rig.status->get(), VcamStatus::streaming(1920, 1080));
}

TEST(FramePump, LogsOneWarningPerChangeOfFailureTextAndOneRecovery) {
  struct Case {
    const char* name;
    std::vector<const char*> failures;  // then one success
    std::vector<std::string> warnings;
  };
  const Case cases[] = {
      {"A A B A",
       {"A", "A", "B", "A"},
       {"vcam: camera output failing: A", "vcam: camera output failing: B",
        "vcam: camera output failing: A"}},
      {"ten times the same", std::vector<const char*>(10, "A"), {"vcam: camera output failing: A"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LogCapture logs;
    PumpRig rig;
    for (auto* text : c.failures) rig.record->results.push_back(fail(text));
    for (std::size_t i = 0; i <= c.failures.size() + 1; ++i) rig.frame(30ms);
    EXPECT_EQ(logs->texts(spdlog::level::warn), c.warnings);
    auto infos = logs->texts(spdlog::level::info);
    EXPECT_EQ(std::count(infos.begin(), infos.end(), "vcam: camera output recovered"), 1);
    EXPECT_EQ(rig.status->get(), VcamStatus::streaming(1280, 720)) << "failures keep streaming";
  }
}

TEST(FramePump, DropsCanvasesSilentlyOnAPoisonedSink) {
  PumpRig rig;
  rig.record->throw_on_idle = true;
  rig.sink->idle();  // throws inside the lock: poisons it
  EXPECT_TRUE(rig.sink->poisoned());
  test::LogCapture logs;
  rig.frame(0ms);
  rig.frame(30ms);
  EXPECT_EQ(rig.pushes(), 0u);
  EXPECT_TRUE(logs->lines().size() == 1) << "only the size line, no failure lines";
  EXPECT_EQ(rig.status->get(), VcamStatus::streaming(1280, 720));
}

TEST(FramePump, EndsQuietlyWithItsStreamAndReleasesIt) {
  PumpRig rig;
  rig.frame(0ms);
  rig.track->end();
  test::settle(rig.context);
  EXPECT_TRUE(rig.pump.finished());
  EXPECT_EQ(rig.record->count(SinkCall::Kind::Idle), 0u) << "the pump never tells the sink idle";
  EXPECT_EQ(rig.track->dropped(), 1);
}

// A stop during a hold ends the pump at once: it does not wait the hold out, and the held picture
// is not pushed.
TEST(FramePump, AStopDuringAHoldReturnsWithoutWaitingItOut) {
  auto hold = std::make_shared<PictureHold>();
  hold->set(MAX_PICTURE_HOLD);
  PumpRig rig(hold);
  ASSERT_TRUE(rig.track->deliver_solid(1280, 720));
  test::settle(rig.context);
  ASSERT_FALSE(rig.pump.finished()) << "the picture was not held";
  const auto before = std::chrono::steady_clock::now();
  rig.cancel.cancel();
  while (!rig.pump.finished() && std::chrono::steady_clock::now() - before < 1s) {
    rig.context.run_one_for(5ms);
  }
  EXPECT_TRUE(rig.pump.finished());
  EXPECT_LT(std::chrono::steady_clock::now() - before, MAX_PICTURE_HOLD / 2);
  EXPECT_EQ(rig.pushes(), 0u);
}

TEST(FramePump, PushesNothingOnceCancelled) {
  PumpRig rig;
  rig.frame(0ms);
  rig.cancel.cancel();
  rig.track->deliver_solid(1280, 720);
  test::settle(rig.context);
  EXPECT_TRUE(rig.pump.finished());
  EXPECT_EQ(rig.pushes(), 1u);
  EXPECT_EQ(rig.track->dropped(), 1);
}

// The persona's track goes while its pump holds a first (or resized) picture: the room session
// cancels the pump and publishes `waiting_for_persona`; the pump must not answer with `streaming`.
TEST(FramePump, ACancelledPumpPublishesNothingAfterItsCanceller) {
  PumpRig rig;
  rig.frame(0ms, 1280, 720);
  rig.clock->on_next_read([&rig] {
    rig.cancel.cancel();
    rig.status->publish(VcamStatus::waiting_for_persona());
  });
  rig.frame(40ms, 640, 360);
  EXPECT_EQ(rig.status->get(), VcamStatus::waiting_for_persona())
      << "a cancelled pump published its new size";
  EXPECT_EQ(rig.published.back(), VcamStatus::waiting_for_persona());
  EXPECT_EQ(rig.pushes(), 1u) << "the frame in hand was dropped";
  EXPECT_TRUE(rig.pump.finished());
}

}  // namespace
}  // namespace vcam
