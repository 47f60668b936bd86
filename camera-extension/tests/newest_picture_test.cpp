#include "camera/newest_picture.hpp"

#include <gtest/gtest.h>

#include <array>

namespace camera {
namespace {

using namespace std::chrono_literals;
using time_point = NewestPicture::Clock::time_point;

TEST(NewestPicture, FreshUntilItIsASecondOldAndGoneOnceForgotten) {
  NewestPicture newest;
  const time_point t0{10s};
  EXPECT_FALSE(newest.fresh(t0)) << "nothing held yet: the placeholder's turn";

  std::array<std::uint8_t, 8> first{}, second{};
  newest.hold(first.data(), 5120, t0);
  auto seen = newest.fresh(t0 + 999ms);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->data, first.data());
  EXPECT_EQ(seen->stride, 5120u);
  const auto first_id = seen->id;
  EXPECT_NE(first_id, NewestPicture::NOTHING);
  EXPECT_NE(first_id, NewestPicture::PLACEHOLDER);
  EXPECT_FALSE(newest.fresh(t0 + 1000ms)) << "stale at exactly the limit";

  // A new picture gets a new id, even in the same memory: a buffer that holds the old one is
  // written again.
  newest.hold(first.data(), 5120, t0 + 2s);
  ASSERT_TRUE(newest.fresh(t0 + 2s));
  EXPECT_NE(newest.fresh(t0 + 2s)->id, first_id);
  newest.hold(second.data(), 5124, t0 + 3s);
  EXPECT_EQ(newest.fresh(t0 + 3s)->data, second.data());
  EXPECT_EQ(newest.fresh(t0 + 3s)->stride, 5124u);

  newest.forget();
  EXPECT_FALSE(newest.fresh(t0 + 3s)) << "forgotten memory is never handed out";
}

}  // namespace
}  // namespace camera
