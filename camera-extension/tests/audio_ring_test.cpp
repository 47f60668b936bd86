#include "camera/audio_ring.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace camera {
namespace {

using namespace std::chrono_literals;
const AudioRing::Clock::time_point T0{1s};

std::vector<float> run(float from, int count) {
  std::vector<float> v;
  for (int i = 0; i < count; ++i) v.push_back(from + float(i));
  return v;
}

// Reads `count` samples: what the ring gave, and how many of them were audio.
std::pair<std::vector<float>, std::size_t> take(AudioRing& ring, std::size_t count,
                                                AudioRing::Clock::time_point now = T0) {
  std::vector<float> out(count, -1.0f);
  const std::size_t audio = ring.read(out, now);
  return {out, audio};
}

TEST(AudioRing, GivesAudioOldestFirstAndSilenceWhereThereIsNone) {
  AudioRing ring(8, 100ms);
  EXPECT_EQ(ring.write(run(1, 3), T0), 0u);
  EXPECT_EQ(ring.write(run(4, 2), T0), 0u);
  auto [first, audio] = take(ring, 4);
  EXPECT_EQ(audio, 4u);
  EXPECT_EQ(first, run(1, 4));
  auto [rest, more] = take(ring, 4);
  EXPECT_EQ(more, 1u);
  EXPECT_EQ(rest, (std::vector<float>{5, 0, 0, 0}));
  EXPECT_EQ(take(ring, 2).first, (std::vector<float>{0, 0}));
}

// A writer ahead of the reader loses its oldest audio, never its newest, and wrapping round keeps
// the order.
TEST(AudioRing, AWriterAheadOfTheReaderLosesItsOldestAudio) {
  struct Case {
    std::vector<std::vector<float>> writes;
    std::size_t dropped;
    std::vector<float> kept;
  };
  const Case cases[] = {
      {{run(1, 6), run(7, 4)}, 2, run(3, 8)},
      {{run(1, 20)}, 12, run(13, 8)},
      {{run(1, 5), run(6, 5), run(11, 5)}, 7, run(8, 8)},
  };
  for (const auto& c : cases) {
    AudioRing ring(8, 100ms);
    std::size_t dropped = 0;
    for (const auto& w : c.writes) dropped += ring.write(w, T0);
    EXPECT_EQ(dropped, c.dropped);
    EXPECT_EQ(ring.size(), 8u);
    EXPECT_EQ(take(ring, 8).first, c.kept);
  }
}

// What a writer that went left is dropped once it is older than the ring's age limit.
TEST(AudioRing, AudioThatStoppedComingIsDroppedOnceTooOld) {
  AudioRing ring(8, 100ms);
  ring.write(run(1, 6), T0);
  EXPECT_EQ(take(ring, 2, T0 + 100ms).first, run(1, 2));
  EXPECT_EQ(take(ring, 2, T0 + 101ms), std::make_pair(std::vector<float>{0, 0}, std::size_t{0}));
  ring.write(run(7, 2), T0 + 200ms);
  EXPECT_EQ(take(ring, 4, T0 + 250ms).first, (std::vector<float>{7, 8, 0, 0}));
}

// A reader that comes late, or a writer's burst, does not leave a lag behind: a read keeps at most
// the slack of older audio, and hears the newest.
TEST(AudioRing, AReadLeavesNoMoreThanTheSlackBehind) {
  AudioRing ring(16, 100ms, 2);
  ring.write(run(1, 12), T0);  // came while nobody read
  EXPECT_EQ(take(ring, 4).first, run(7, 4));
  EXPECT_EQ(ring.size(), 2u);
  EXPECT_EQ(take(ring, 4).first, (std::vector<float>{11, 12, 0, 0}));
  ring.write(run(13, 5), T0);  // no more than the read and the slack: nothing goes
  EXPECT_EQ(take(ring, 3).first, run(13, 3));
}

TEST(AudioRing, ClearingLeavesSilence) {
  AudioRing ring(8, 100ms);
  ring.write(run(1, 5), T0);
  (void)take(ring, 2);
  ring.clear();
  EXPECT_EQ(take(ring, 3), std::make_pair(std::vector<float>{0, 0, 0}, std::size_t{0}));
  ring.write(run(9, 2), T0);
  EXPECT_EQ(take(ring, 2).first, run(9, 2));
}

}  // namespace
}  // namespace camera
