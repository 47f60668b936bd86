#include "camera/tick_schedule.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace camera {
namespace {

using namespace std::chrono_literals;
using time_point = TickSchedule::time_point;
using duration = TickSchedule::duration;

struct Run {
  std::vector<time_point> ticks;
  std::vector<duration> waits;  // per picture: from its arrival to the tick that sent it
};

// Drives a schedule as the daemon does, over pictures arriving at `pictures` (offsets from the
// start), until `until`.
Run drive(const std::vector<duration>& pictures, duration until) {
  const time_point start{1s};
  TickSchedule schedule;
  schedule.start(start);
  Run run;
  std::vector<time_point> pending;  // pictures not sent yet
  auto tick = [&](time_point now) {
    run.ticks.push_back(now);
    for (auto p : pending) run.waits.push_back(now - p);
    pending.clear();
    schedule.ticked(now);
  };
  std::size_t next = 0;
  for (;;) {
    const time_point picture = next < pictures.size() ? start + pictures[next] : time_point::max();
    if (std::min(picture, schedule.deadline()) > start + until) break;
    if (schedule.deadline() <= picture) {
      tick(schedule.deadline());
    } else {
      ++next;
      pending.push_back(picture);
      if (schedule.picture(picture)) tick(picture);
    }
  }
  return run;
}

std::vector<duration> every(duration first, duration period, int count, duration jitter = 0ns) {
  std::vector<duration> at;
  for (int i = 0; i < count; ++i) {
    // A fixed, repeatable pattern of early and late pictures.
    const duration wobble = jitter * ((i * 7 % 5) - 2) / 2;
    at.push_back(first + period * i + wobble);
  }
  return at;
}

duration closest_gap(const std::vector<time_point>& ticks) {
  duration gap = duration::max();
  for (std::size_t i = 1; i < ticks.size(); ++i) gap = std::min(gap, ticks[i] - ticks[i - 1]);
  return gap;
}

// Whether any 31 ticks in a row fall within one second, less the tolerance a source at the
// declared rate needs for its pictures' jitter.
bool more_than_30_in_a_second(const std::vector<time_point>& ticks) {
  for (std::size_t i = 0; i + 30 < ticks.size(); ++i) {
    if (ticks[i + 30] - ticks[i] < 1s - TickSchedule::TOLERANCE) return true;
  }
  return false;
}

double rate(const std::vector<time_point>& ticks) {
  return double(ticks.size() - 1) /
         std::chrono::duration<double>(ticks.back() - ticks.front()).count();
}

TEST(TickSchedule, WithoutPicturesTicksEveryPeriodOnTheDot) {
  const auto run = drive({}, TickSchedule::PERIOD * 300);
  ASSERT_EQ(run.ticks.size(), 301u);
  for (std::size_t i = 0; i < run.ticks.size(); ++i) {
    EXPECT_EQ(run.ticks[i] - run.ticks.front(), TickSchedule::PERIOD * i);
  }
}

// Pictures at 30 a second, at a phase unrelated to the clock, early or late by up to 8 ms: after
// the first, a picture goes out the moment it arrives unless that would make 31 frames within a
// second (the first tick, at the clock's phase, is one too many for a source that fills every
// second), which holds back at most 3 a second by less than a period; clients get 30 frames a
// second, never more.
TEST(TickSchedule, PicturesAt30ASecondGoOutAsTheyArrive) {
  for (auto phase : {1ms, 17ms, 32ms}) {
    for (auto jitter : {0ms, 8ms}) {
      SCOPED_TRACE(testing::Message()
                   << "phase " << phase.count() << " ms, jitter " << jitter.count() << " ms");
      const auto run = drive(every(phase, TickSchedule::PERIOD, 300, jitter), 11s);
      ASSERT_EQ(run.waits.size(), 300u);
      std::size_t held = 0;
      for (std::size_t i = 2; i < run.waits.size(); ++i) {
        if (run.waits[i] == 0ns) continue;
        ++held;
        EXPECT_LT(run.waits[i], TickSchedule::PERIOD) << i;
      }
      EXPECT_LE(held, 30u) << "more than 3 a second held back";
      EXPECT_NEAR(rate(run.ticks), 30.0, 0.2);
      EXPECT_FALSE(more_than_30_in_a_second(run.ticks));
      EXPECT_GE(closest_gap(run.ticks), TickSchedule::MIN_GAP);
    }
  }
}

// A source at the declared rate whose pictures come a little late at random (0 to 6 ms), one of
// them very late (25 ms more, at 10 s): the pictures go out as they come, a late one does not hold
// back every 30th picture after it for good (which it did without the tolerance: each picture then
// waited for the latest one before it), and the hold the very late one leaves, the repeat sent in
// its place included, has worn off 5 s later.
TEST(TickSchedule, ALatePictureDoesNotHoldBackThePicturesAfterIt) {
  std::mt19937 rng(11);
  std::vector<duration> pictures;
  for (int i = 0; i < 1800; ++i) {
    const duration late = 1ms * int(rng() % 7) + (i == 300 ? 25ms : 0ms);
    pictures.push_back(10ms + TickSchedule::PERIOD * i + late);
  }
  const auto run = drive(pictures, pictures.back() + 1s);
  ASSERT_EQ(run.waits.size(), pictures.size());
  std::vector<duration> waits(run.waits.begin() + 2, run.waits.end());
  std::sort(waits.begin(), waits.end());
  EXPECT_EQ(waits[waits.size() / 2], 0ns);
  EXPECT_LE(waits[waits.size() * 95 / 100], 1ms);
  EXPECT_LE(waits.back(), TickSchedule::PERIOD + TickSchedule::MIN_GAP);
  for (std::size_t i = 450; i < run.waits.size(); ++i) EXPECT_EQ(run.waits[i], 0ns) << i;
  EXPECT_FALSE(more_than_30_in_a_second(run.ticks));
  EXPECT_GE(closest_gap(run.ticks), TickSchedule::MIN_GAP);
}

// Pictures of a 30 fps source that come unevenly (each up to 30 ms late, a repeatable pattern, and,
// as the relay does, none accepted sooner than 25 ms after the one before): the repeats filling the
// longer gaps share the 30 frames of each second with the pictures, and no picture waits longer
// than a period and the minimum gap.
TEST(TickSchedule, UnevenPicturesKeepClientsAt30ASecond) {
  std::mt19937 rng(7);
  std::vector<duration> pictures;
  duration previous{0}, accepted = -1s;
  for (int i = 0; i < 1800; ++i) {
    const duration at = std::max(previous, TickSchedule::PERIOD * i + 1ms * int(rng() % 31));
    previous = at;
    if (at - accepted < 25ms) continue;
    accepted = at;
    pictures.push_back(at);
  }
  const auto run = drive(pictures, pictures.back());
  EXPECT_FALSE(more_than_30_in_a_second(run.ticks));
  EXPECT_GT(rate(run.ticks), 28.5);
  EXPECT_GE(closest_gap(run.ticks), TickSchedule::MIN_GAP);
  for (auto wait : run.waits) EXPECT_LE(wait, TickSchedule::PERIOD + TickSchedule::MIN_GAP);
}

// Pictures faster than the clock: ticks never come closer than the bound, and no picture waits
// longer than a period and the minimum gap.
TEST(TickSchedule, FastPicturesAreHeldToTheMinimumGap) {
  const auto run = drive(every(5ms, 1s / 60, 600), 10s);
  EXPECT_GE(closest_gap(run.ticks), TickSchedule::MIN_GAP);
  EXPECT_LE(rate(run.ticks), 1.0 / std::chrono::duration<double>(TickSchedule::MIN_GAP).count());
  for (auto wait : run.waits) EXPECT_LE(wait, TickSchedule::PERIOD + TickSchedule::MIN_GAP);
}

// Pictures faster than the declared rate (every 25 ms, every 10 ms): any 30 ticks in a row span a
// second or more, so no second holds more than 30 frames; clients get an even 30 a second, each
// frame the newest picture, none older than a period and the minimum gap. (Pictures at the rate or
// slower go out as they arrive: the tests above.)
TEST(TickSchedule, NoSecondHoldsMoreTicksThanTheDeclaredRate) {
  for (auto interval : {25ms, 10ms}) {
    SCOPED_TRACE(testing::Message() << "a picture every " << interval.count() << " ms");
    const auto run = drive(every(3ms, interval, int(6s / interval)), 6s);
    ASSERT_GT(run.ticks.size(), 30u);
    EXPECT_FALSE(more_than_30_in_a_second(run.ticks));
    EXPECT_NEAR(rate(run.ticks), 30.0, 0.3);
    EXPECT_GE(closest_gap(run.ticks), TickSchedule::MIN_GAP);
    // Evenly: no pause of more than one and a half periods, as a burst would leave.
    for (std::size_t i = 1; i < run.ticks.size(); ++i) {
      EXPECT_LE(run.ticks[i] - run.ticks[i - 1], TickSchedule::PERIOD * 3 / 2) << i;
    }
    for (auto wait : run.waits) EXPECT_LE(wait, TickSchedule::PERIOD + TickSchedule::MIN_GAP);
  }
}

// Slower pictures (10 a second, up to 4 ms early or late) go out as they come or within the bound
// (after the first, which may meet the clock's first tick) and are repeated in between, 30 frames
// a second in all; when they stop, the clock goes on at 30 a second.
TEST(TickSchedule, SlowOrStoppedPicturesFallBackToTheSteadyClock) {
  const auto run = drive(every(10ms, 100ms, 30, 4ms), 6s);
  for (std::size_t i = 1; i < run.waits.size(); ++i) {
    EXPECT_LE(run.waits[i], TickSchedule::MIN_GAP) << i;
  }
  EXPECT_GE(closest_gap(run.ticks), TickSchedule::MIN_GAP);
  std::vector<time_point> during(run.ticks.begin(), run.ticks.begin() + 90);
  EXPECT_NEAR(rate(during), 30.0, 0.3);
  std::vector<time_point> after(run.ticks.end() - 60, run.ticks.end());
  for (std::size_t i = 1; i < after.size(); ++i) {
    EXPECT_EQ(after[i] - after[i - 1], TickSchedule::PERIOD) << i;
  }
}

}  // namespace
}  // namespace camera
