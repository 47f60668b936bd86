/*
 * Drives the coroutine runtime's building blocks and checks their wake-up, ordering and shutdown
 * rules, along with status records and log filter parsing. Most coroutine tests spawn a wait on a
 * local io_context with a future, let the context settle so the wait is really parked, then
 * trigger the event and settle again. That makes the order of events deterministic without a
 * second thread. The blocking test instead uses a real Runtime with one worker and bounds its
 * waits with timeouts.
 */
#include "vcam/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/strand.hpp>
#include <future>
#include <thread>

#include "support/drive.hpp"
#include "vcam/relay/status.hpp"
#include "vcam/runtime/async_mutex.hpp"
#include "vcam/runtime/async_queue.hpp"
#include "vcam/runtime/blocking.hpp"
#include "vcam/runtime/recycling.hpp"
#include "vcam/runtime/task.hpp"
#include "vcam/runtime/watch.hpp"

namespace vcam {
namespace {

// The observer remembers which publication it saw last, not which value, so a wait ends on a newer
// publication even when the value is unchanged.
TEST(StatusCell, ObserverTreatsTheCurrentValueAsSeenAndSeesOnlyTheNewest) {
  asio::io_context context;
  StatusPublisher publisher(VcamStatus::idle());
  publisher.publish(VcamStatus::connecting());
  auto observer = publisher.subscribe();  // created after that publication

  auto woke = asio::co_spawn(context, observer.changed(), asio::use_future);
  test::settle(context);
  EXPECT_NE(woke.wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "a publication before subscribing is no change";

  // Both publications happen before the context runs again, so the parked wait wakes once and
  // get() reads 640 x 360; 1920 x 1080 is never observed.
  publisher.publish(VcamStatus::streaming(1920, 1080));
  publisher.publish(VcamStatus::streaming(640, 360));
  test::settle(context);
  ASSERT_TRUE(woke.get());
  EXPECT_EQ(observer.get(), VcamStatus::streaming(640, 360)) << "intermediate values are skipped";

  // Publishing an equal value still wakes.
  auto again = asio::co_spawn(context, observer.changed(), asio::use_future);
  // The spawned wait has not begun yet, as nothing has run the context. It still ends, because
  // this publication is newer than the last one the observer saw.
  publisher.publish(VcamStatus::streaming(640, 360));
  test::settle(context);
  EXPECT_TRUE(again.get());
}

TEST(StatusCell, WaitingObserversLearnThatThePublisherIsGone) {
  asio::io_context context;
  auto publisher = std::make_unique<StatusPublisher>(VcamStatus::idle());
  auto observer = publisher->subscribe();
  auto woke = asio::co_spawn(context, observer.changed(), asio::use_future);
  // Parks the wait first; without this the publisher would be gone before the wait began, and
  // waking a parked observer would go untested.
  test::settle(context);
  publisher.reset();
  test::settle(context);
  EXPECT_FALSE(woke.get());
  EXPECT_FALSE(test::run(context, observer.changed())) << "and so do later waits";
}

// Compares the dumped text, so member order counts as well as the values. 4294967295 is the
// largest 32-bit unsigned width and must survive the round trip.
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
  for (const auto& c : cases) {
    EXPECT_EQ(c.status.to_json().dump(), c.json);
    // And back, as the relay process's records reach the app.
    EXPECT_EQ(VcamStatus::from_json(nlohmann::ordered_json::parse(c.json)), c.status) << c.json;
  }
  // Records that name no status.
  for (const char* record :
       {R"({})", R"([])", R"({"state":"asleep"})", R"({"state":1})",
        R"({"state":"streaming","source_width":1280})",
        R"({"state":"streaming","source_width":-1,"source_height":720})",
        R"({"state":"streaming","source_width":4294967296,"source_height":720})",
        R"({"state":"error"})", R"({"state":"error","message":7})"}) {
    // A malformed record gives no value instead of a guessed status. Sizes must fit 32 unsigned
    // bits: -1 and 4294967296 lie just outside the range on either side, and a missing height or
    // message is refused too.
    EXPECT_EQ(VcamStatus::from_json(nlohmann::ordered_json::parse(record)), std::nullopt) << record;
  }
}

TEST(Channel, BoundedChannelKeepsTheNewestAndCancelWakesTheWaiter) {
  asio::io_context context;
  auto [sender, receiver] = rt::make_queue<int>(2);
  // With room for 2, pushing 3 drops 1 and pushing 4 drops 2, so the reader finds 3 and then 4. A
  // push to a full queue discards the oldest item instead of waiting.
  for (int i = 1; i <= 4; ++i) sender.push(i);
  EXPECT_EQ(test::run(context, receiver.next()), 3);
  EXPECT_EQ(test::run(context, receiver.next()), 4);

  // Cancelling ends only this one wait. The queue itself stays open, which is why the 5 pushed
  // afterwards is still delivered.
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

// An empty result is how a reader learns that nothing more will come, whether a sender closed the
// queue explicitly or the last sender was destroyed. The wait is parked before either happens.
TEST(Channel, ClosingOrLosingEverySenderEndsAWaitingReceive) {
  asio::io_context context;
  {
    auto [sender, receiver] = rt::make_queue<int>();
    auto waiting = asio::co_spawn(context, receiver.next(), asio::use_future);
    test::settle(context);
    sender.close();
    ASSERT_TRUE(test::completes(context, waiting));
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
  {
    auto [sender, receiver] = rt::make_queue<int>();
    auto waiting = asio::co_spawn(context, receiver.next(), asio::use_future);
    test::settle(context);
    { auto gone = std::move(sender); }  // the last sender goes
    ASSERT_TRUE(test::completes(context, waiting));
    EXPECT_EQ(waiting.get(), std::nullopt);
  }
}

// The hook belongs to the receiver and runs when that is destroyed. Moving it into the inner scope
// does not fire the hook a second time, and the later refused push does not run it either.
TEST(Channel, PushAfterTheReceiverIsGoneIsRefusedAndRunsTheDropHookOnce) {
  auto [sender, receiver] = rt::make_queue<int>();
  int dropped = 0;
  receiver.set_drop_hook([&dropped] { ++dropped; });
  EXPECT_TRUE(sender.push(1));
  { auto gone = std::move(receiver); }
  EXPECT_EQ(dropped, 1);
  EXPECT_FALSE(sender.receiver_alive());
  EXPECT_FALSE(sender.push(2)) << "nobody will read it";
  EXPECT_EQ(dropped, 1);
}

TEST(Channel, ConcurrentSendersLoseNothingInAnUnboundedChannel) {
  asio::io_context context;
  auto [sender, receiver] = rt::make_queue<int>();
  constexpr int SENDERS = 4, EACH = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < SENDERS; ++t) {
    // Each thread owns a copy of the sender. The explicit close after the joins is what ends the
    // reading loop below, since the original sender is still alive there.
    threads.emplace_back([sender = sender, t] {
      for (int i = 0; i < EACH; ++i) sender.push(t * EACH + i);
    });
  }
  for (auto& thread : threads) thread.join();
  sender.close();
  std::vector<int> got;
  while (auto item = test::run(context, receiver.next())) got.push_back(*item);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(SENDERS * EACH));
  // Each sender's items arrive in the order it sent them.
  std::vector<int> last(SENDERS, -1);
  // A value encodes its sender and position: 2017 is item 17 of sender 2. Senders may interleave,
  // so order is checked per sender; starting at -1 lets item 0 pass.
  for (int v : got) {
    EXPECT_GT(v % EACH, last[v / EACH]);
    last[v / EACH] = v % EACH;
  }
}

TEST(Recycling, ABlockFreedOnAnotherThreadIsHandedOutAgainAndLiveBlocksStayApart) {
  rt::RecyclingAllocator<std::uint64_t> alloc;
  std::uint64_t* first = alloc.allocate(8);
  // The join makes the free complete before the next allocation, so getting the same address back
  // is a fair expectation.
  std::thread([&] { alloc.deallocate(first, 8); }).join();
  std::uint64_t* again = alloc.allocate(8);
  EXPECT_EQ(again, first);

  // More live blocks than there are slots, and one larger than a block: all distinct and usable.
  std::vector<std::uint64_t*> live{again};
  for (int i = 0; i < 40; ++i) live.push_back(alloc.allocate(1 + i % 64));
  std::uint64_t* big = alloc.allocate(1000);
  std::fill_n(big, 1000, 7);
  // Every block is written before any is read, so two blocks that shared memory would show up as
  // an overwritten index.
  for (std::size_t i = 0; i < live.size(); ++i) *live[i] = i;
  for (std::size_t i = 0; i < live.size(); ++i) EXPECT_EQ(*live[i], i);
  alloc.deallocate(big, 1000);
  alloc.deallocate(live[0], 8);
  // Sizes must match those at allocation: live[0] was asked for with 8 items, and live[i] came
  // from loop step i - 1, so live[1] held 1 item and live[40] held 40.
  for (std::size_t i = 1; i < live.size(); ++i) alloc.deallocate(live[i], 1 + (i - 1) % 64);
}

// Under AddressSanitizer a recycled block behaves as the heap's own do: touching it after it was
// given back, or past the bytes asked for, is reported.
TEST(Recycling, AddressSanitizerSeesUseAfterFreeAndOverrunsOfRecycledBlocks) {
#if defined(__SANITIZE_ADDRESS__)
  // This style runs the death test in a freshly executed process, which avoids forking a process
  // that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  rt::RecyclingAllocator<std::uint64_t> alloc;
  // The volatile access keeps the compiler from dropping a store whose result nobody reads.
  EXPECT_DEATH(
      {
        std::uint64_t* block = alloc.allocate(8);
        alloc.deallocate(block, 8);
        *static_cast<volatile std::uint64_t*>(block) = 1;
      },
      "use-after-poison");
  // Two items are 16 bytes, so index 2 touches the first byte past the request although the
  // underlying block may be larger.
  EXPECT_DEATH(
      {
        std::uint64_t* block = alloc.allocate(2);
        static_cast<volatile std::uint64_t*>(block)[2] = 1;
      },
      "use-after-poison");
  // Handed out again, the block is usable to the last byte asked for.
  std::uint64_t* block = alloc.allocate(64);
  std::fill_n(block, 64, 1);
  alloc.deallocate(block, 64);
  block = alloc.allocate(64);
  std::fill_n(block, 64, 2);
  alloc.deallocate(block, 64);
#else
  GTEST_SKIP() << "only under AddressSanitizer";
#endif
}

TEST(AsyncMutex, HandsTheLockToWaitersInTheOrderTheyAsked) {
  asio::io_context context;
  rt::AsyncMutex mutex;
  std::vector<int> order;
  auto holder = test::run(context, mutex.lock());
  std::vector<std::future<void>> waiters;
  // The lambda is handed to co_spawn uncalled, so asio keeps it, and with it the captured i, alive
  // while the coroutine runs.
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(asio::co_spawn(
        context,
        [&mutex, &order, i]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          order.push_back(i);
        },
        asio::use_future));
  }
  // Lets all three coroutines queue for the lock in spawn order before it is released. Each guard
  // then goes out of scope at the end of its coroutine and passes the lock on.
  test::settle(context);
  EXPECT_TRUE(order.empty()) << "nobody gets a held lock";
  holder.unlock();
  for (auto& w : waiters) ASSERT_TRUE(test::completes(context, w));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  auto again = test::run(context, mutex.lock());  // free once every guard is gone
  (void)again;
}

TEST(Task, JoinReturnsWhenTheTaskCanNeverEnd) {
  asio::io_context context;
  rt::Resumer<rt::Unit> kept;
  rt::CancelSource cancel;
  // A coroutine's parameters live in its frame; a capturing lambda's captures would not.
  auto park = [](rt::Resumer<rt::Unit>* keep) -> asio::awaitable<void> {
    auto wait =
        rt::suspend_until<rt::Unit>([keep](rt::Resumer<rt::Unit> r) { *keep = std::move(r); });
    co_await std::move(wait);
  };
  auto task = rt::spawn(context.get_executor(), park(&kept), cancel);
  test::settle(context);
  // Shows that the task reached its wait and handed over its resumer. The cancel source is never
  // triggered, so dropping that resumer is the only thing that can end the task.
  ASSERT_TRUE(static_cast<bool>(kept));
  EXPECT_FALSE(task.finished());
  kept = {};  // the wait's resumer is dropped: the task's stack goes with it
  auto joined = asio::co_spawn(context, task.join(), asio::use_future);
  EXPECT_TRUE(test::completes(context, joined)) << "join waited for a task that cannot end";
  EXPECT_TRUE(task.finished());
}

TEST(Blocking, BlockingWorkHoldsNoWorkerAndASleepEndsWhenCancelled) {
  using namespace std::chrono_literals;
  rt::Runtime runtime(1);
  // Declared after the runtime, so destroyed before it: if an ASSERT leaves the test early, the
  // broken promise readies the future and the blocked call can still return.
  std::promise<void> release;
  auto blocked = asio::co_spawn(runtime.executor(),
                                rt::run_blocking(runtime.blocking_executor(),
                                                 [held = release.get_future()]() mutable {
                                                   held.wait();
                                                   return 7;
                                                 }),
                                asio::use_future);
  // The one worker is free while the blocking call waits: sleeps run and end on it.
  auto strand = asio::make_strand(runtime.executor());
  auto short_sleep =
      asio::co_spawn(strand, rt::sleep_for(1ms, rt::CancelToken()), asio::use_future);
  ASSERT_EQ(short_sleep.wait_for(5s), std::future_status::ready)
      << "a 1 ms sleep did not end while the blocking pool was held";
  EXPECT_TRUE(short_sleep.get());
  rt::CancelSource cancel;
  auto long_sleep = asio::co_spawn(strand, rt::sleep_for(1h, cancel.token()), asio::use_future);
  // Called from the test thread while the sleep runs on the worker, so it may land before or after
  // the sleep begins; both must give false well before the hour is up.
  cancel.cancel();
  ASSERT_EQ(long_sleep.wait_for(5s), std::future_status::ready) << "the cancel did not wake it";
  EXPECT_FALSE(long_sleep.get());
  // Cancelled before it began, a sleep does not wait either.
  auto late = asio::co_spawn(strand, rt::sleep_for(1h, cancel.token()), asio::use_future);
  ASSERT_EQ(late.wait_for(5s), std::future_status::ready)
      << "a sleep cancelled before it began waited";
  EXPECT_FALSE(late.get());
  release.set_value();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready) << "the blocking work did not return";
  EXPECT_EQ(blocked.get(), 7);
}

// Cancellation runs down through every generation at once, and a child made from an already
// cancelled parent starts out cancelled, so it cannot miss the signal.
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

// The most specific matching entry wins, so vcam_core::sink=trace beats vcam_core=error for the
// PipeWire target. A name covers itself and what follows "::", which is why livekitx stays at
// info. Unusable entries leave the level at info.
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
