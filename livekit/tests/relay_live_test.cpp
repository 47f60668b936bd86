// The relay against a real LiveKit server on loopback, with the persona simulator publishing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "livekit/livekit_room_client.hpp"
#include "livekit/token.hpp"
#include "relay/letterboxer.hpp"
#include "relay/local_engine.hpp"
#include "support/livekit_server.hpp"
#include "support/pattern.hpp"
#include "support/picture.hpp"
#include "support/relay_seams.hpp"
#include "support/sound.hpp"
#include "vcam/relay/vcam.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;
using testproc::eventually;
using vcam::VcamStatus;
using vcam::test::SinkCall;

// The library is initialised once per process and disposed at its end.
class FfiEnvironment : public ::testing::Environment {
 public:
  // Returned by reference so that `SetUp` can fill it and `TearDown` can empty it. It stays null
  // when the library did not start.
  static std::shared_ptr<lk::FfiClient>& client() {
    static std::shared_ptr<lk::FfiClient> instance;
    return instance;
  }
  void SetUp() override {
    // A failed start is only printed here; `LiveRelay::SetUp` then fails each test on the null
    // client.
    auto started = lk::FfiClient::start();
    if (started) {
      client() = *started;
    } else {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
    }
  }
  void TearDown() override { client().reset(); }
};
// The initialiser of this global registers the environment before the tests run. GoogleTest takes
// ownership of the object and deletes it, so nothing here may.
const auto* const ffi_environment = ::testing::AddGlobalTestEnvironment(new FfiEnvironment);

// In the order of `Settings`: ICE servers, join retries, connect timeout in ms. The 0 is a value
// that is set (no retries), unlike an empty optional, which leaves the library's default.
const lk::LiveKitRoomClient::Settings LOOPBACK{{"stun:127.0.0.1:3478"}, 0, 3000};

// Members are built in the order they are declared and destroyed in reverse, and the fixture leans
// on that: `logs` comes first, so it captures from before the server and the relay exist until
// after they are gone, and `runtime` outlives `vcam`.
class LiveRelay : public ::testing::Test {
 protected:
  LiveRelay() {
    vcam.tap_status([this](const VcamStatus& s) {
      std::lock_guard lock(mutex);
      published.push_back(s);
    });
  }
  void SetUp() override {
    // Checked here and not in the constructor because ASSERT needs a function that returns void. A
    // fatal failure in `SetUp` also keeps the test's body from running.
    ASSERT_TRUE(FfiEnvironment::client()) << "the LiveKit client library did not start";
  }
  ~LiveRelay() override {
    // The stop has to run in the destructor's body: the status tap writes `mutex` and `published`,
    // which are declared after `vcam` and so are destroyed before it. Tests that stopped the relay
    // themselves stop it a second time here.
    runtime.block_on(vcam.stop());
    sims.clear();
  }

  std::string token(const std::string& room, const std::string& identity = "relay",
                    const std::string& secret = "secret") {
    // Positional, in the order of `TokenRequest`: the `false, true` pair means the relay may
    // subscribe but not publish, and there is no metadata. Validity and `room_admin` keep their
    // defaults, 6 hours and false.
    return lk::mint_token({"devkey", secret, identity, room, false, true, std::nullopt});
  }

  vcam::Expected<> start(const std::string& room = "session") {
    return runtime.block_on(vcam.start(server.url(), token(room)));
  }

  // Starts one more simulator in `room`. The reference stays good when later calls grow `sims`,
  // since the vector moves the pointers and not the processes.
  testproc::Process& sim(std::vector<std::string> args, const std::string& room = "session") {
    std::vector<std::string> argv{PERSONA_SIM_BIN, "run", "--url", server.url(),
                                  "--room",        room,  "--ice", "stun:127.0.0.1:3478"};
    argv.insert(argv.end(), args.begin(), args.end());
    // Numbered by the count before this simulator is added, so the first writes sim-0.log and the
    // second sim-1.log.
    auto log = (server.dir() / ("sim-" + std::to_string(sims.size()) + ".log")).string();
    sims.push_back(std::make_unique<testproc::Process>(argv, log));
    return *sims.back();
  }

  // Compares the whole status, size included: while 640x360 is streaming, a wait for
  // `streaming(480, 480)` goes on.
  bool becomes(const VcamStatus& wanted, std::chrono::milliseconds timeout = 20s) {
    return eventually([&] { return vcam.status() == wanted; }, timeout);
  }
  std::size_t count(SinkCall::Kind kind) { return record->count(kind); }
  // Counts the captured lines whose whole text equals `text`; a longer line that merely contains
  // it does not count.
  std::size_t lines(const std::string& text) {
    auto all = logs->lines();
    return std::count_if(all.begin(), all.end(), [&](auto& l) { return l.text == text; });
  }
  std::vector<std::uint8_t> last_canvas() {
    // The copy is made under the record's lock because the sink is fed from the runtime's threads.
    // Callers can then sample several points of one and the same picture.
    std::lock_guard lock(record->mutex);
    return record->last_canvas;
  }

  vcam::test::LogCapture logs;
  testproc::LiveKitServer server{LIVEKIT_SERVER_BIN};
  vcam::rt::Runtime runtime{2};
  // The sinks themselves are handed over to `vcam`; the test keeps a share of these records to
  // read what the sinks were given.
  std::shared_ptr<vcam::test::SinkRecord> record = std::make_shared<vcam::test::SinkRecord>();
  std::shared_ptr<vcam::test::AudioRecord> audio = std::make_shared<vcam::test::AudioRecord>();
  vcam::Vcam vcam =
      vcam::local_vcam(std::make_shared<lk::LiveKitRoomClient>(FfiEnvironment::client(), LOOPBACK),
                       std::make_unique<vcam::test::RecordingSink>(record),
                       std::make_shared<vcam::rt::SteadyClock>(),
                       std::make_shared<vcam::test::RecordingAudioSink>(audio));
  std::mutex mutex;
  std::vector<VcamStatus> published;
  std::vector<std::unique_ptr<testproc::Process>> sims;
};

// Through the encoder and the scaler the persona's colours shift by up to this much.
bool near(persona::Rgb got, persona::Rgb want) {
  return testpic::near(got, want, 59);
}

TEST_F(LiveRelay, JoinsAndWaitsForThePersona) {
  ASSERT_TRUE(start("first-room"));
  // Read without polling: once `start` has returned, the join is complete and the status must
  // already say so.
  EXPECT_EQ(vcam.status(), VcamStatus::waiting_for_persona());
  EXPECT_EQ(lines("vcam: joined room first-room"), 1u);
}

TEST_F(LiveRelay, RelaysThePersonaLetterboxedWithItsColours) {
  ASSERT_TRUE(start());
  sim({"--size", "640x480"});
  ASSERT_TRUE(becomes(VcamStatus::streaming(640, 480))) << vcam.status().to_json().dump();
  // 640x480 scaled to the full height of 720 is 960 wide, which leaves (1280 - 960) / 2 = 160
  // pixels of bar on either side.
  const auto placement = vcam::Letterboxer::place(640, 480, 1280, 720);
  const persona::Content content{placement.left, placement.top, placement.width, placement.height};
  // Early frames may be black until the first keyframe of real content arrives.
  bool coloured = eventually([&] {
    auto canvas = last_canvas();
    // 1280 x 720 x 4 bytes. The size is tested first so that `sample` never reads a canvas that
    // has not been filled yet.
    return canvas.size() == 3'686'400 &&
           near(persona::sample(canvas, 1280, content, 0.25, 0.3), persona::TOP_LEFT_RGB) &&
           near(persona::sample(canvas, 1280, content, 0.75, 0.3), persona::TOP_RIGHT_RGB) &&
           near(persona::sample(canvas, 1280, content, 0.25, 0.75), persona::BOTTOM_LEFT_RGB) &&
           near(persona::sample(canvas, 1280, content, 0.75, 0.75), persona::BOTTOM_RIGHT_RGB);
  });
  EXPECT_TRUE(coloured);
  auto canvas = last_canvas();
  // Two columns in each bar on the middle row: 10 and 150 lie left of the picture's edge at 160,
  // 1130 and 1270 right of its other edge at 1120. Black must be exact here, with full alpha,
  // because the bars do not pass through the encoder.
  for (std::uint32_t x : {10u, 150u, 1130u, 1270u}) {
    const auto* px = canvas.data() + (360 * 1280 + x) * 4;
    EXPECT_EQ((std::array{px[0], px[1], px[2], px[3]}), (std::array<std::uint8_t, 4>{0, 0, 0, 255}))
        << "bar pixel at x=" << x;
  }
  std::lock_guard lock(record->mutex);
  // 1280 pixels of 4 bytes, so rows follow one another without padding.
  EXPECT_EQ(record->calls.back().stride, 5120u);
}

// The persona's tone reaches the audio sink as the persona sends it: 1 kHz and nothing else, and
// silent for a tenth of every second, while the picture is held for it; after stop, the sink is
// idle and nothing more comes.
TEST_F(LiveRelay, RelaysThePersonasSoundWithItsPicture) {
  ASSERT_TRUE(start());
  sim({"--size", "320x240", "--tone"});
  ASSERT_TRUE(becomes(VcamStatus::streaming(320, 240)));
  // Joins all pushes so far into one run of samples, copied under the sink's lock.
  auto heard = [&] {
    std::lock_guard lock(audio->mutex);
    std::vector<float> all;
    for (const auto& push : audio->pushes) all.insert(all.end(), push.begin(), push.end());
    return all;
  };
  // Three seconds at 48 kHz. The first is discarded below, and the two that remain are long enough
  // to contain a gap.
  ASSERT_TRUE(eventually([&] { return heard().size() >= 3 * 48000; }, 30s)) << heard().size();
  // The picture is held for the sound, by what the receiver's delays say, within its bound (or the
  // sound for the picture, should the picture come later here).
  std::string line;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& l : logs->lines()) {
          if (l.text.starts_with("vcam: the picture is held ") ||
              l.text.starts_with("vcam: the sound is held ")) {
            // No break, so the latest matching line wins if several were logged.
            line = l.text;
          }
        }
        return !line.empty();
      },
      20s))
      << "no hold logged";
  int hold_ms = -1, lag_ms = 0;
  // `%*s` skips a word without storing or counting it, hence 2 results. "the picture is held 40 ms
  // for the sound which comes 55 ms" gives hold 40 and lag 55.
  ASSERT_EQ(std::sscanf(line.c_str(), "vcam: the %*s is held %d ms for the %*s which comes %d ms",
                        &hold_ms, &lag_ms),
            2)
      << line;
  // Gives the lag one meaning for both wordings: positive when the sound comes later, negative
  // when the picture does. A sound held for a picture that comes 55 ms later yields -55.
  if (line.starts_with("vcam: the sound")) lag_ms = -lag_ms;
  EXPECT_GE(hold_ms, 0) << line;
  EXPECT_LE(hold_ms, 80) << line;
  EXPECT_GT(lag_ms, -200) << line;
  EXPECT_LT(lag_ms, 300) << line;
  // Stopped before the samples are taken, so that `sound` is the final recording and its size can
  // be compared again further down.
  runtime.block_on(vcam.stop());
  const auto sound = heard();
  // The first second may hold the decoder's start.
  const std::span<const float> steady(sound.begin() + 48000, sound.end());
  const double tone = testsound::strength(steady, persona::TONE_HZ);
  EXPECT_GT(tone, 0.08) << "a quarter of full scale, silent a tenth of the time";
  // Neighbouring frequencies and the third harmonic: a tone that was clipped or broken up on its
  // way would show strength at these.
  for (double other : {500.0, 1500.0, 3000.0}) {
    EXPECT_GT(tone, 20 * testsound::strength(steady, other)) << other << " Hz";
  }
  // The gaps: 100 ms each as sent, and never longer here (the codec smears their edges by a few
  // milliseconds). A receiver that fell behind catches up by shortening them, by as much as it is
  // behind: the core's jitter buffer squeezes silence first, and our queue drops whole 10 ms
  // frames.
  const auto gaps = testsound::silences(steady, 48000 / 50);
  ASSERT_GE(gaps.size(), 1u);
  // Gaps are counted in samples and 48 samples make a millisecond: a gap of 4800 is the 100 ms
  // that was sent, and 115 ms allows up to 5520.
  for (auto gap : gaps) EXPECT_LE(double(gap) / 48, 115) << "ms";

  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(heard().size(), sound.size()) << "audio came after stop";
  // Taken only after the last call of `heard`, which locks the same mutex.
  std::lock_guard lock(audio->mutex);
  EXPECT_GE(audio->idles, 1);
}

TEST_F(LiveRelay, IgnoresOtherParticipantsAndAPersonaWithoutVideo) {
  ASSERT_TRUE(start());
  // Two near misses: the guest sends video but its metadata names another role, and the voice
  // sends no video at all.
  auto& guest =
      sim({"--identity", "guest", "--metadata", R"({"role":"guest"})", "--size", "320x240"});
  auto& voice = sim({"--identity", "voice", "--audio-only"});
  ASSERT_TRUE(guest.wait_for_output("published", 20s)) << guest.output();
  ASSERT_TRUE(voice.wait_for_output("published", 20s)) << voice.output();
  // That nothing happens cannot be polled for, so once both have published the relay gets a fixed
  // time in which it could wrongly react.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(vcam.status(), VcamStatus::waiting_for_persona());
  EXPECT_EQ(count(SinkCall::Kind::Push), 0u);
  for (const auto& l : logs->lines())
    EXPECT_EQ(l.text.find("persona video"), std::string::npos) << l.text;
}

TEST_F(LiveRelay, ReportsANewSourceSizeOnce) {
  ASSERT_TRUE(start());
  sim({"--size", "640x360", "--switch-size-after", "4:480x480"});
  ASSERT_TRUE(becomes(VcamStatus::streaming(640, 360)));
  ASSERT_TRUE(becomes(VcamStatus::streaming(480, 480), 30s)) << vcam.status().to_json().dump();
  // More pictures of the new size arrive during this second; the line must not be logged again for
  // them.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(lines("vcam: persona video 480x480"), 1u);
}

TEST_F(LiveRelay, GoesBackToWaitingWhenThePersonaUnpublishesAndResumesOnRepublish) {
  ASSERT_TRUE(start());
  sim({"--size", "320x240", "--unpublish-after", "5", "--republish-after", "8"});
  ASSERT_TRUE(becomes(VcamStatus::streaming(320, 240)));
  // Taken while streaming, so that idle calls made before the persona's video came do not count
  // towards the one expected below.
  const auto idles_before = count(SinkCall::Kind::Idle);
  ASSERT_TRUE(becomes(VcamStatus::waiting_for_persona()));
  EXPECT_EQ(lines("vcam: persona video gone"), 1u);
  // Not polled: by the time the status says waiting, the sink must already have been put to idle,
  // and exactly once.
  EXPECT_EQ(count(SinkCall::Kind::Idle), idles_before + 1);
  EXPECT_TRUE(becomes(VcamStatus::streaming(320, 240), 30s));
}

TEST_F(LiveRelay, ASecondPersonaReplacesTheFirst) {
  ASSERT_TRUE(start());
  sim({"--identity", "persona-1", "--size", "640x360"});
  ASSERT_TRUE(becomes(VcamStatus::streaming(640, 360)));
  // The first simulator keeps running, so the relay has to choose between two live personas. Their
  // different sizes show which one is relayed.
  sim({"--identity", "persona-2", "--size", "320x240"});
  ASSERT_TRUE(becomes(VcamStatus::streaming(320, 240)));
  auto all = logs->lines();
  // Two in all, one for each persona: the relay did not go back to the first after the switch.
  EXPECT_EQ(
      std::count_if(all.begin(), all.end(),
                    [](auto& l) { return l.text.starts_with("vcam: persona video subscribed ("); }),
      2);
}

TEST_F(LiveRelay, EndsTheSessionWhenTheServerGoesAway) {
  ASSERT_TRUE(start());
  sim({"--size", "320x240"});
  ASSERT_TRUE(becomes(VcamStatus::streaming(320, 240)));
  server.kill_now();
  // The long limit leaves room for the client library's attempts to reconnect before it gives the
  // room up.
  EXPECT_TRUE(becomes(VcamStatus::idle(), 60s)) << vcam.status().to_json().dump();
  // Cleared so that the count below covers the explicit stop alone, which comes after the session
  // has already ended by itself.
  logs->clear();
  runtime.block_on(vcam.stop());
  EXPECT_EQ(lines("vcam: left room"), 1u);
}

TEST_F(LiveRelay, FailedJoinsReportTheSameTextAsStatusAndResult) {
  struct Case {
    const char* name;
    std::string url, token;
  };
  // Each case breaks one thing: the first has the right address and a token signed with a
  // different secret, the second a valid token and a port on which nothing listens.
  const Case cases[] = {
      {"rejected token", server.url(), token("session", "relay", "not-the-secret")},
      {"unreachable server", "ws://127.0.0.1:" + std::to_string(testproc::free_port(SOCK_STREAM)),
       token("session")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto began = std::chrono::steady_clock::now();
    // The second case starts the same relay again with no stop between, so a failed join must
    // leave it able to start.
    auto started = runtime.block_on(vcam.start(c.url, c.token));
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message.starts_with("could not join the room: "))
        << started.error().message;
    EXPECT_EQ(vcam.status(), VcamStatus::error(started.error().message));
    // `LOOPBACK` allows no retries and a connect timeout of 3 s, so a failed join has to end well
    // within this.
    EXPECT_LT(std::chrono::steady_clock::now() - began, 15s);
  }
}

// Resident memory of this process (the relay and the LiveKit library in it), in MiB.
double resident_mib() {
  long pages = 0, resident = 0;
  // The first two fields of statm are the total and the resident size, both in pages; the first is
  // read only to get past it. With pages of 4096 bytes, 25600 resident pages are 100 MiB.
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// Memory bounds and the simulator's 64 encoders mean something only in the optimised build (suites
// named ...Timing run there).
class LiveRelayTiming : public LiveRelay {};

TEST_F(LiveRelayTiming, APersonaWithSixtyFourVideoTracksIsRelayedWithinBoundedMemory) {
  // 63 more beside the camera track make the 64 subscriptions counted below.
  auto& persona = sim({"--size", "320x240", "--fps", "10", "--more-video-tracks", "63"});
  ASSERT_TRUE(start());
  ASSERT_TRUE(eventually(
      [&] { return persona.output().find("published 63 more video tracks") != std::string::npos; },
      120s))
      << persona.output();
  // Each new track of the persona takes over the relay; the last one stays.
  const auto subscribed = [&] {
    auto all = logs->lines();
    return std::count_if(all.begin(), all.end(), [](auto& l) {
      return l.text.starts_with("vcam: persona video subscribed");
    });
  };
  EXPECT_TRUE(eventually([&] { return subscribed() == 64; }, 60s)) << subscribed();
  ASSERT_TRUE(becomes(VcamStatus::streaming(320, 240), 30s));
  // Lets memory settle after the last switch, so that the baseline does not include the cost of
  // subscribing.
  std::this_thread::sleep_for(5s);
  const auto pushes = count(SinkCall::Kind::Push);
  const double before = resident_mib();
  std::this_thread::sleep_for(10s);
  // The persona sends 10 pictures a second, about 100 in this time; asking for more than 30 allows
  // for a busy machine.
  EXPECT_GT(count(SinkCall::Kind::Push), pushes + 30) << "pictures stopped coming";
  EXPECT_EQ(vcam.status(), VcamStatus::streaming(320, 240));
  const double after = resident_mib();
  RecordProperty("resident_mib", std::to_string(after));
  EXPECT_LT(after, 1024.0) << "resident memory " << before << " -> " << after << " MiB";
  // Growth is bounded apart from the total to catch pictures that pile up. One 320x240 I420
  // picture is 115,200 bytes, so keeping those of 64 tracks at 10 a second for 10 s would add
  // about 700 MiB.
  EXPECT_LT(after - before, 64.0) << "resident memory " << before << " -> " << after << " MiB";
}

TEST_F(LiveRelay, NothingIsWrittenAfterStopAndNothingIsLeftAfterManyCycles) {
  sim({"--size", "320x240"});
  for (int cycle = 0; cycle < 30; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(start());
    // The 28 cycles between do not wait for a picture, so their stop comes right after the join,
    // whatever the subscription has reached by then.
    if (cycle == 0 || cycle == 29) {
      ASSERT_TRUE(becomes(VcamStatus::streaming(320, 240)));
      ASSERT_TRUE(eventually([&] { return count(SinkCall::Kind::Push) > 0; }));
    }
    runtime.block_on(vcam.stop());
    const auto pushes = count(SinkCall::Kind::Push);
    if (cycle == 29) {
      std::this_thread::sleep_for(1s);
      EXPECT_EQ(count(SinkCall::Kind::Push), pushes) << "a pump wrote after stop";
      std::lock_guard lock(record->mutex);
      EXPECT_EQ(record->calls.back().kind, SinkCall::Kind::Idle);
    }
  }
  // The count covers the whole process, and `vcam` still exists here: handles must go because of
  // the stop, not because the relay is destroyed. It is polled since the last ones may be dropped
  // shortly after `stop` returns.
  EXPECT_TRUE(eventually([] { return lk::OwnedHandle::live() == 0; }, 5s))
      << lk::OwnedHandle::live() << " handles still held";
}

}  // namespace
