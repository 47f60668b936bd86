#include <gtest/gtest.h>

#include "support.hpp"
#include "vcam/runtime/channel.hpp"
#include "vcam/runtime/watch.hpp"

namespace vcam {
namespace {

TEST(StatusCell, ObserverTreatsTheCurrentValueAsSeenAndSeesOnlyTheNewest) {
  asio::io_context context;
  StatusPublisher publisher(VcamStatus::idle());
  publisher.publish(VcamStatus::connecting());
  auto observer = publisher.subscribe();  // created after that publication

  auto woke = asio::co_spawn(context, observer.changed(), asio::use_future);
  test::settle(context);
  EXPECT_NE(woke.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "a publication before subscribing is no change";

  publisher.publish(VcamStatus::streaming(1920, 1080));
  publisher.publish(VcamStatus::streaming(640, 360));
  test::settle(context);
  ASSERT_TRUE(woke.get());
  EXPECT_EQ(observer.get(), VcamStatus::streaming(640, 360)) << "intermediate values are skipped";

  // Publishing an equal value still wakes.
  auto again = asio::co_spawn(context, observer.changed(), asio::use_future);
  publisher.publish(VcamStatus::streaming(640, 360));
  test::settle(context);
  EXPECT_TRUE(again.get());
}

TEST(StatusCell, WaitingObserversLearnThatThePublisherIsGone) {
  asio::io_context context;
  auto publisher = std::make_unique<StatusPublisher>(VcamStatus::idle());
  auto observer = publisher->subscribe();
  auto woke = asio::co_spawn(context, observer.changed(), asio::use_future);
  test::settle(context);
  publisher.reset();
  test::settle(context);
  EXPECT_FALSE(woke.get());
  EXPECT_FALSE(test::run(context, observer.changed())) << "and so do later waits";
}

TEST(StatusCell, SerialisesStatesExactly) {
  struct Case {
    VcamStatus status;
    const char* json;
  };
  const Case cases[] = {
      {VcamStatus::idle(), R"({"state":"idle"})"},
      {VcamStatus::connecting(), R"({"state":"connecting"})"},
      {VcamStatus::waiting_for_persona(), R"({"state":"waiting_for_persona"})"},
      {VcamStatus::streaming(4294967295u, 0),
       R"({"state":"streaming","source_width":4294967295,"source_height":0})"},
      {VcamStatus::error("could not join the room: \"x\""),
       R"({"state":"error","message":"could not join the room: \"x\""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status.to_json().dump(), c.json);
}

TEST(Channel, BoundedChannelKeepsTheNewestAndCancelWakesTheWaiter) {
  asio::io_context context;
  auto [sender, receiver] = rt::make_channel<int>(2);
  for (int i = 1; i <= 4; ++i) sender.push(i);
  EXPECT_EQ(test::run(context, receiver.next()), 3);
  EXPECT_EQ(test::run(context, receiver.next()), 4);

  rt::CancelSource cancel;
  auto waiting = asio::co_spawn(context, receiver.next(cancel.token()), asio::use_future);
  test::settle(context);
  cancel.cancel();
  test::settle(context);
  EXPECT_EQ(waiting.get(), std::nullopt);

  sender.push(5);
  sender.close();
  EXPECT_EQ(test::run(context, receiver.next()), 5) << "queued items outlive the close";
  EXPECT_EQ(test::run(context, receiver.next()), std::nullopt);
}

TEST(Channel, ChildTokensAreCancelledWithTheirParent) {
  rt::CancelSource parent;
  auto child = rt::CancelSource::child_of(parent.token());
  auto grandchild = rt::CancelSource::child_of(child.token());
  parent.cancel();
  EXPECT_TRUE(child.cancelled());
  EXPECT_TRUE(grandchild.cancelled());
  auto late = rt::CancelSource::child_of(parent.token());
  EXPECT_TRUE(late.cancelled());
}

TEST(LogFilter, DefaultsToInfoAndQuietsTheRoomClient) {
  struct Case {
    const char* filter;
    const char* target;
    spdlog::level::level_enum level;
  };
  using L = spdlog::level::level_enum;
  const Case cases[] = {
      {log::DEFAULT_FILTER.data(), "vcam_core", L::info},
      {log::DEFAULT_FILTER.data(), "vantorel_desktop::tray", L::info},
      {log::DEFAULT_FILTER.data(), "livekit", L::warn},
      {log::DEFAULT_FILTER.data(), "livekit::rtc_engine", L::warn},
      {log::DEFAULT_FILTER.data(), "libwebrtc", L::warn},
      {log::DEFAULT_FILTER.data(), "livekit_signaling::signal_stream", L::warn},
      {log::DEFAULT_FILTER.data(), "livekitx", L::info},
      {"debug,vcam_core=error", "vcam_core", L::err},
      {"debug,vcam_core=error", "vcam_core::sink::pipewire", L::err},
      {"vcam_core=error,vcam_core::sink=trace", "vcam_core::sink::pipewire", L::trace},
      {"warn", "vcam_core", L::warn},
      {"nonsense,=info,x=loud", "vcam_core", L::info},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.filter << " / " << c.target);
    EXPECT_EQ(log::Filter::parse(c.filter).level_for(c.target), c.level);
  }
}

}  // namespace
}  // namespace vcam
