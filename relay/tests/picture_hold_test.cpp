#include "relay/picture_hold.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vcam {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

// The controller stepped once a second through a scripted stretch of estimates: at second `i`,
// `sound(i)` says whether the persona's sound is relayed and `lag(i)` what the estimate is.
struct Row {
  std::string name;
  int seconds;
  std::function<bool(int)> sound;
  std::function<std::optional<microseconds>(int)> lag;
  Holds at_the_end;
};

TEST(HoldController, FollowsTheEstimateWithinItsBoundAndRate) {
  const HoldShape shape;  // 0..80 ms, 5 ms a second, from 40 ms
  auto always = [](int) { return true; };
  auto fixed = [](microseconds value) {
    return [value](int) -> std::optional<microseconds> { return value; };
  };
  const std::vector<Row> rows = {
      {"steady at the start value", 30, always, fixed(40ms), {40ms, 0ms}},
      {"steady, higher: it climbs 5 ms a second", 30, always, fixed(60ms), {60ms, 0ms}},
      {"a lag beyond the bound is held at the bound", 30, always, fixed(200ms), {80ms, 0ms}},
      {"a step up after ten seconds",
       60,
       always,
       [](int i) { return std::optional<microseconds>(i < 10 ? 40ms : 70ms); },
       {70ms, 0ms}},
      {"a step down",
       60,
       always,
       [](int i) { return std::optional<microseconds>(i < 10 ? 40ms : 10ms); },
       {10ms, 0ms}},
      {"estimates that stop coming keep the hold",
       30,
       always,
       [](int i) { return i < 6 ? std::optional<microseconds>(60ms) : std::nullopt; },
       {60ms, 0ms}},
      {"the sound lost: no hold at once",
       20,
       [](int i) { return i < 10; },
       fixed(60ms),
       {0ms, 0ms}},
      {"the picture later than the sound holds the sound", 30, always, fixed(-20ms), {0ms, 20ms}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HoldController controller(shape);
    Holds last = controller.step(row.sound(0), std::nullopt, 0us);
    for (int i = 1; i <= row.seconds; ++i) {
      const Holds next = controller.step(row.sound(i), row.lag(i), 1s);
      EXPECT_LE(next.picture, shape.max);
      EXPECT_LE(next.sound, shape.max);
      EXPECT_TRUE(next.picture == 0us || next.sound == 0us);
      // Only losing the sound may move it faster than its rate.
      if (row.sound(i)) {
        const auto moved = (next.picture - next.sound) - (last.picture - last.sound);
        EXPECT_LE(std::abs(moved.count()), shape.rate.count()) << "second " << i;
      }
      last = next;
    }
    EXPECT_EQ(last.picture, row.at_the_end.picture);
    EXPECT_EQ(last.sound, row.at_the_end.sound);
  }
}

TEST(HoldController, StartsEachSessionAtItsCalibratedValue) {
  HoldController controller;
  EXPECT_EQ(controller.step(false, std::nullopt, 0us).picture, 0us);
  EXPECT_EQ(controller.step(true, std::nullopt, 1s).picture, HoldShape{}.start);
  controller.step(false, std::nullopt, 1s);
  EXPECT_EQ(controller.step(true, 70ms, 1s).picture, HoldShape{}.start + HoldShape{}.rate);
}

// The receiver's totals turn into the means of the stretch between two readings: sound 60 ms in
// its jitter buffer, a frame 15 ms from its first packet to decoded, the microphone keeping 20 ms.
TEST(SoundLag, IsTheStretchsMeanSoundDelayLessThePicturesPlusTheMicrophonesPath) {
  SoundLag lag;
  room::ReceiveDelays audio{.jitter_buffer_delay_s = 10.0, .jitter_buffer_emitted = 100'000};
  room::ReceiveDelays video{.processing_delay_s = 2.0, .decoded = 100};
  EXPECT_EQ(lag.update(audio, video, 20ms), std::nullopt) << "one reading is no stretch";
  audio.jitter_buffer_delay_s += 0.060 * 48'000;
  audio.jitter_buffer_emitted += 48'000;
  video.processing_delay_s += 0.015 * 30;
  video.decoded += 30;
  const auto got = lag.update(audio, video, 20ms);
  ASSERT_TRUE(got.has_value());
  EXPECT_NEAR(double(got->count()), double((60ms - 15ms + 20ms - CAMERA_PATH + SENDER_LAG).count()),
              2);
  // Nothing decoded since: no estimate, rather than a division by nothing.
  EXPECT_EQ(lag.update(audio, video, 20ms), std::nullopt);
}

}  // namespace
}  // namespace vcam
