// The desktop side's camera sink against the real daemon: a daemon that is missing, a reader that
// stalls, an input that never links.
#include "camera_live.hpp"

namespace camlive {
namespace {

TEST_F(Camera, SinkReportsAMissingDaemonThrottlesAndRecovers) {
  auto clock = std::make_shared<vcam::rt::ManualClock>();
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, clock);
  const auto canvas = quadrants();
  auto push = [&] {
    auto r = sink.push_bgra(canvas, 5120);
    return r ? std::string("ok") : r.error().message;
  };
  EXPECT_EQ(push(), "Vantorel Camera is not installed or not approved yet");
  clock->advance(1999ms);
  EXPECT_EQ(push(), "camera extension not available yet");
  clock->advance(1ms);
  EXPECT_EQ(push(), "Vantorel Camera is not installed or not approved yet");

  start_daemon();
  clock->advance(2s);
  EXPECT_EQ(push(), "ok");

  // The daemon goes away while writing: pushes fail with fixed texts, then recover.
  daemon->kill_now();
  std::set<std::string> texts;
  ASSERT_TRUE(eventually(
      [&] {
        clock->advance(100ms);
        auto r = push();
        if (r != "ok") texts.insert(r);
        return texts.count("Vantorel Camera is not installed or not approved yet") > 0;
      },
      15s))
      << "never noticed the daemon was gone";
  start_daemon();
  EXPECT_TRUE(eventually(
      [&] {
        clock->advance(2s);
        return push() == "ok";
      },
      15s));
}

TEST_F(Camera, AStalledReaderMakesPushesDropWithoutBlocking) {
  StandInNode input;
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  auto writer = vcam::open_pipewire_writer(cam::DEVICE_UID, 1280, 720);
  ASSERT_TRUE(writer) << std::to_underlying(writer.error());
  const auto canvas = quadrants();
  std::vector<vcam::PushResult> results;
  auto slowest = std::chrono::nanoseconds(0);
  for (int i = 0; i < 40; ++i) {
    const auto begin = std::chrono::steady_clock::now();
    results.push_back((*writer)->push(canvas.data(), 5120));
    slowest = std::max(slowest, std::chrono::steady_clock::now() - begin);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GT(input.held(), 0u);
  EXPECT_EQ(results.back(), vcam::PushResult::Dropped)
      << "once the reader holds every buffer, frames are dropped";
  for (auto r : results) {
    EXPECT_TRUE(r == vcam::PushResult::Queued || r == vcam::PushResult::Dropped)
        << std::to_underlying(r);
  }
  EXPECT_LT(slowest, 100ms) << "a push waited for the reader";

  // Through the camera sink the same drops are successes.
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sink.push_bgra(canvas, 5120));
}

// An input that never links (no session manager to link it) costs the relay nothing: pushes are
// dropped frames for the link's grace period, then fail with their own code, and no push or idle
// waits for the session manager.
TEST_F(Camera, AnInputThatNeverLinksNeverHoldsUpPushesOrIdle) {
  StandInNode input;
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  env.stop_session_manager();
  vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
  const auto canvas = quadrants();
  std::set<std::string> results;
  auto slowest = std::chrono::nanoseconds(0);
  const auto begin = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - begin < 3s) {  // 30 pushes a second, as the pump does
    const auto t = std::chrono::steady_clock::now();
    auto r = sink.push_bgra(canvas, 5120);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - t);
    results.insert(r ? "ok" : r.error().message);
    std::this_thread::sleep_for(33ms);
  }
  EXPECT_LT(slowest, 100ms) << "a push waited for the link";
  EXPECT_EQ(results, (std::set<std::string>{"ok", "camera extension rejected frame (code -3)",
                                            "camera extension not available yet"}));
  const auto t = std::chrono::steady_clock::now();
  sink.idle();
  EXPECT_LT(std::chrono::steady_clock::now() - t, 100ms);
}

}  // namespace
}  // namespace camlive
