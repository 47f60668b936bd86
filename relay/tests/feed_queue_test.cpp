#include "relay/sink/feed_queue.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace vcam {
namespace {

constexpr std::size_t Q = 480;  // 10 ms at 48 kHz
constexpr FeedQueueShape SHAPE{
    .capacity = 10 * Q,
    .quantum = Q,
    .start_spare = Q,
    .max_spare = 5 * Q,
    .window = 100 * Q,
    .calm_windows = 10,
};

// Drives a queue cycle by cycle: before cycle `i`, `deliveries(i)` frames of 10 ms arrive; the
// samples count up from 1, so what comes out shows order and loss.
struct Feed {
  FeedQueue queue{SHAPE};
  float next = 1;
  float last_out = 0;
  int starved = 0, out_of_order = 0;

  void cycles(int from, int to, const std::function<int(int)>& deliveries) {
    std::vector<float> frame(Q), out(Q);
    for (int i = from; i < to; ++i) {
      for (int d = deliveries(i); d > 0; --d) {
        for (auto& s : frame) s = next++;
        queue.push(frame);
      }
      const auto given = queue.take(out);
      if (given < Q) ++starved;
      for (std::size_t k = 0; k < given; ++k) {
        if (out[k] <= last_out) ++out_of_order;
        last_out = out[k];
      }
    }
  }
};

TEST(FeedQueue, ABacklogGoesWithinTwoWindowsAndSteadyDeliveriesNeverStarve) {
  Feed feed;
  feed.cycles(0, 300, [](int i) { return i == 0 ? 8 : 1; });  // 80 ms piled up at the start
  EXPECT_EQ(feed.starved, 0);
  EXPECT_EQ(feed.queue.spare(), Q);
  EXPECT_LE(feed.queue.size(), Q) << "what piled up is still heard late";
  EXPECT_EQ(feed.out_of_order, 0);
}

TEST(FeedQueue, AStallIsBridgedFromItsSecondTimeOnAndTheSpareShrinksOnceItIsCalm) {
  Feed feed;
  // Every two seconds the room delivers nothing for 40 ms, then the four frames at once.
  auto stalls = [](int i) {
    const int phase = i % 200;
    return phase >= 150 && phase < 154 ? 0 : phase == 154 ? 5 : 1;
  };
  feed.cycles(0, 200, stalls);
  EXPECT_GT(feed.starved, 0) << "the first stall cannot be foreseen";
  EXPECT_EQ(feed.queue.spare(), 4 * Q);
  feed.starved = 0;
  feed.cycles(200, 1000, stalls);
  EXPECT_EQ(feed.starved, 0) << "later stalls of the same length are bridged";
  EXPECT_EQ(feed.out_of_order, 0);

  // Calm again: a quantum less every ten windows, and the lag follows the spare down.
  feed.cycles(1000, 1000 + 10 * 100, [](int) { return 1; });
  EXPECT_EQ(feed.queue.spare(), 3 * Q);
  feed.cycles(2000, 2000 + 30 * 100, [](int) { return 1; });
  EXPECT_EQ(feed.queue.spare(), Q);
  EXPECT_LE(feed.queue.size(), Q);
  EXPECT_EQ(feed.starved, 0);
}

TEST(FeedQueue, ACautiousStartComesDownToOneCycleWhenCalm) {
  Feed feed;
  auto shape = SHAPE;
  shape.start_spare = 3 * Q;
  feed.queue = FeedQueue(shape);
  feed.cycles(0, 100, [](int i) { return i == 0 ? 4 : 1; });
  EXPECT_EQ(feed.queue.spare(), 3 * Q);
  EXPECT_EQ(feed.queue.size(), 3 * Q) << "the spare is kept from the start";
  feed.cycles(100, 2000, [](int) { return 1; });
  EXPECT_EQ(feed.queue.spare(), Q);
  EXPECT_EQ(feed.queue.size(), Q);
  EXPECT_EQ(feed.starved, 0);
}

TEST(FeedQueue, TheSpareNeverPassesItsBoundAndAPushBeyondCapacityKeepsTheNewest) {
  Feed feed;
  // A stall of 200 ms: the spare stops at its bound.
  feed.cycles(0, 100, [](int i) { return i < 20 || i >= 40 ? 1 : 0; });
  EXPECT_EQ(feed.queue.spare(), SHAPE.max_spare);

  FeedQueue queue(SHAPE);
  std::vector<float> many(12 * Q);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = float(i);
  queue.push(many);
  EXPECT_EQ(queue.size(), SHAPE.capacity);
  std::vector<float> out(Q);
  ASSERT_EQ(queue.take(out), Q);
  EXPECT_EQ(out.front(), float(2 * Q)) << "the oldest went";
}

// A writer that was unlinked and linked again starts from nothing: what it held then is old, but
// what the stalls taught it stays, and an empty first cycle after that is no stall.
TEST(FeedQueue, ClearedItHoldsNothingOldKeepsItsSpareAndCountsNoStallBeforeAPush) {
  Feed feed;
  auto stalls = [](int i) { return i >= 150 && i < 154 ? 0 : i == 154 ? 5 : 1; };
  feed.cycles(0, 200, stalls);
  ASSERT_EQ(feed.queue.spare(), 4 * Q);
  feed.queue.clear();
  EXPECT_EQ(feed.queue.size(), 0u);
  feed.cycles(200, 210, [](int) { return 0; });  // nothing comes for a while after the restart
  EXPECT_EQ(feed.queue.spare(), 4 * Q) << "cycles before the first push are no stall";
  feed.starved = 0;
  feed.cycles(210, 400, [](int) { return 1; });
  EXPECT_EQ(feed.starved, 0);
  EXPECT_EQ(feed.queue.spare(), 4 * Q);
}

// The sound held for a picture that comes later: raised, the hold comes as silence at once and the
// trims keep it; lowered, the next window drops it; a restarted stream gives it first again.
TEST(FeedQueue, AHoldComesAsSilenceStaysThroughTheTrimsAndGoesAtTheNextWindow) {
  FeedQueue queue{SHAPE};
  float next = 1, last = 0;
  int silent = 0, starved = 0, out_of_order = 0;
  std::vector<float> frame(Q), out(Q);
  auto cycles = [&](int n) {
    for (int i = 0; i < n; ++i) {
      for (auto& s : frame) s = next++;
      queue.push(frame);
      const auto given = queue.take(out);
      if (given < Q) ++starved;
      for (std::size_t k = 0; k < given; ++k) {
        if (out[k] == 0) {
          ++silent;
        } else {
          if (out[k] <= last) ++out_of_order;
          last = out[k];
        }
      }
    }
  };
  cycles(150);
  queue.set_hold(3 * Q);
  silent = 0;
  cycles(3);
  EXPECT_EQ(silent, int(3 * Q)) << "the hold is three cycles of silence, now";
  cycles(300);
  EXPECT_EQ(silent, int(3 * Q));
  EXPECT_GE(queue.size(), 3 * Q) << "the trims keep the hold";
  EXPECT_EQ(float(next - 1 - last), float(queue.size()));

  queue.set_hold(Q);
  cycles(100);
  EXPECT_LE(queue.size(), queue.spare() + Q) << "a lowered hold goes at the window";
  EXPECT_GE(queue.size(), Q);

  queue.clear();
  silent = 0;
  cycles(1);
  EXPECT_EQ(silent, int(Q)) << "a restarted stream gives the hold first";
  EXPECT_EQ(starved, 0);
  EXPECT_EQ(out_of_order, 0);
}

// What is not a sound never reaches a listener.
TEST(FeedQueue, NaNAndInfinityAreQueuedAsSilenceAndFullScale) {
  FeedQueue queue(SHAPE);
  const float in[] = {0.5f, std::nanf(""), INFINITY, -INFINITY, -0.25f};
  queue.push(in);
  std::vector<float> out(Q);
  ASSERT_EQ(queue.take(out), 5u);
  EXPECT_EQ(std::vector<float>(out.begin(), out.begin() + 5),
            (std::vector<float>{0.5f, 0.0f, 1.0f, -1.0f, -0.25f}));
}

}  // namespace
}  // namespace vcam
