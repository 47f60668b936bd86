#include "relay/letterboxer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "reference/scratch_letterboxer.hpp"

namespace vcam {
namespace {

using room::I420Picture;

struct PlacementCase {
  std::uint32_t sw, sh;
  Placement expected;
};

// Every row of the placement table for the 1280 x 720 canvas.
const PlacementCase PLACEMENTS[] = {
    {1280, 720, {1280, 720, 0, 0}},   {1920, 1080, {1280, 720, 0, 0}},
    {640, 480, {960, 720, 160, 0}},   {1440, 1080, {960, 720, 160, 0}},
    {1000, 1000, {720, 720, 280, 0}}, {720, 1280, {404, 720, 438, 0}},
    {1920, 800, {1280, 532, 0, 94}},  {2560, 1080, {1280, 540, 0, 90}},
    {854, 480, {1280, 718, 0, 1}},    {641, 481, {958, 720, 161, 0}},
    {100000, 1, {1280, 2, 0, 359}},   {1, 1, {720, 720, 280, 0}},
    {640, 360, {1280, 720, 0, 0}},    {0, 480, {1280, 720, 0, 0}},
};

TEST(Letterboxer, PlacesEverySourceAsTheTableSays) {
  for (const auto& c : PLACEMENTS) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh);
    EXPECT_EQ(Letterboxer::place(c.sw, c.sh, 1280, 720), c.expected);
    // The same placement comes out of fit, and the picture converts without trouble.
    if (c.sw * std::uint64_t{c.sh} > 0 && c.sw * std::uint64_t{c.sh} <= 4'000'000) {
      Letterboxer box(1280, 720);
      auto canvas = box.fit(I420Picture::solid(c.sw, c.sh, 128, 128, 128));
      EXPECT_EQ(canvas.size(), 3'686'400u);
      EXPECT_EQ(box.placement(), c.expected);
    }
  }
}

// A picture with texture in every plane (a solid one would hide misplaced rows or columns).
I420Picture textured(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  const std::uint32_t cw = I420Picture::chroma_width(w), ch = I420Picture::chroma_height(h);
  std::vector<std::uint8_t> y(std::size_t{w} * h), u(std::size_t{cw} * ch), v(u.size());
  std::uint32_t state = seed * 2654435761u + 1;
  auto next = [&] {
    state = state * 1664525u + 1013904223u;
    return static_cast<std::uint8_t>(state >> 24);
  };
  for (auto& b : y) b = next();
  for (std::size_t i = 0; i < u.size(); ++i) {
    u[i] = next();
    v[i] = next();
  }
  return I420Picture::from_planes(w, h, std::move(y), std::move(u), std::move(v));
}

// Writing straight into the canvas gives the very bytes the scratch-picture path gave, for every
// row of the table on a fresh letterboxer, and through a sequence of size changes on one.
TEST(Letterboxer, WritesTheSameBytesAsTheScratchPath) {
  std::uint32_t seed = 0;
  auto same = [](std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
  };
  for (const auto& c : PLACEMENTS) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh);
    Letterboxer box(1280, 720);
    reference::ScratchLetterboxer scratch(1280, 720);
    auto picture = textured(c.sw, c.sh, ++seed);
    auto expected = scratch.fit(picture);
    EXPECT_TRUE(same(box.fit(std::move(picture)), expected));
  }
  // Common shrinks (whole and fractional steps), odd sizes, an 8K picture, and shrinks by exactly
  // two thirds whose rows are no multiple of 16 or 32 samples (the letterboxer's own scaler).
  const std::pair<std::uint32_t, std::uint32_t> shrinks[] = {
      {3840, 2160}, {2560, 1440}, {1920, 1088}, {4096, 2304}, {1920, 720},
      {1280, 1440}, {2880, 2160}, {960, 540},   {1366, 768},  {1921, 1081},
      {7680, 4320}, {1620, 1080}, {1080, 1080}, {1086, 1080}};
  for (auto [w, h] : shrinks) {
    SCOPED_TRACE(testing::Message() << w << "x" << h);
    Letterboxer box(1280, 720);
    reference::ScratchLetterboxer scratch(1280, 720);
    auto picture = textured(w, h, ++seed);
    auto expected = scratch.fit(picture);
    EXPECT_TRUE(same(box.fit(std::move(picture)), expected));
  }
  const std::pair<std::uint32_t, std::uint32_t> switches[] = {
      {640, 480}, {1920, 1080}, {1920, 1080}, {0, 480},    {720, 1280}, {1280, 720},
      {854, 480}, {640, 480},   {3840, 2160}, {100000, 1}, {641, 481},  {640, 480}};
  Letterboxer box(1280, 720);
  reference::ScratchLetterboxer scratch(1280, 720);
  for (auto [w, h] : switches) {
    SCOPED_TRACE(testing::Message() << "then " << w << "x" << h);
    auto picture = textured(w, h, ++seed);
    auto expected = scratch.fit(picture);
    EXPECT_TRUE(same(box.fit(std::move(picture)), expected));
  }
}

// Into a camera's buffer: rows further apart than the canvas's, memory that held anything. Every
// canvas byte is the scratch path's, the padding between rows is left alone, and a letterboxer
// that alternates between its own canvas and someone else's memory keeps both right (its own bars
// repainted when the placement moved meanwhile).
TEST(Letterboxer, WritesTheSameBytesIntoSomeoneElsesMemory) {
  constexpr std::size_t ROW = 1280 * 4, STRIDE = ROW + 64;
  std::uint32_t seed = 100;
  const std::pair<std::uint32_t, std::uint32_t> sizes[] = {
      {640, 480},  {1920, 1080}, {1920, 1080}, {0, 480},     {720, 1280},
      {1280, 720}, {854, 480},   {640, 480},   {3840, 2160}, {641, 481}};
  Letterboxer box(1280, 720);
  reference::ScratchLetterboxer scratch(1280, 720);
  std::vector<std::uint8_t> camera(STRIDE * 720);
  int turn = 0;
  for (auto [w, h] : sizes) {
    SCOPED_TRACE(testing::Message() << "then " << w << "x" << h);
    auto picture = textured(w, h, ++seed);
    auto expected = scratch.fit(picture);
    if (turn++ % 3 == 2) {  // now and then the letterboxer's own canvas
      const auto own = box.fit(std::move(picture));
      EXPECT_TRUE(std::equal(own.begin(), own.end(), expected.begin(), expected.end()));
      continue;
    }
    std::fill(camera.begin(), camera.end(), std::uint8_t{0xab});
    box.fit_into(std::move(picture), camera.data(), STRIDE);
    std::size_t wrong = 0, padding_touched = 0;
    for (std::size_t r = 0; r < 720; ++r) {
      wrong += std::memcmp(camera.data() + r * STRIDE, expected.data() + r * ROW, ROW) != 0;
      for (std::size_t i = ROW; i < STRIDE; ++i) padding_touched += camera[r * STRIDE + i] != 0xab;
    }
    EXPECT_EQ(wrong, 0u) << "rows unlike the scratch path's";
    EXPECT_EQ(padding_touched, 0u);
  }
}

struct Bgra {
  int b, g, r, a;
};

Bgra pixel(std::span<const std::uint8_t> canvas, std::uint32_t x, std::uint32_t y) {
  auto p = canvas.subspan((std::size_t{y} * 1280 + x) * 4, 4);
  return {p[0], p[1], p[2], p[3]};
}

bool is_bar(Bgra p) {
  return p.b == 0 && p.g == 0 && p.r == 0 && p.a == 255;
}

// Counts the pixels outside `inside` that are not opaque black, and checks alpha everywhere.
void expect_bars_and_alpha(std::span<const std::uint8_t> canvas, Placement inside) {
  std::size_t wrong_bars = 0, wrong_alpha = 0;
  for (std::uint32_t y = 0; y < 720; ++y) {
    for (std::uint32_t x = 0; x < 1280; ++x) {
      auto p = pixel(canvas, x, y);
      wrong_alpha += p.a != 255;
      bool in = x >= inside.left && x < inside.left + inside.width && y >= inside.top &&
                y < inside.top + inside.height;
      if (!in) wrong_bars += !is_bar(p);
    }
  }
  EXPECT_EQ(wrong_bars, 0u);
  EXPECT_EQ(wrong_alpha, 0u);
}

// BT.601 limited range: Y=81, U=90, V=240 is pure red; Y=145, U=54, V=34 is pure green.
TEST(Letterboxer, ConvertsContentWithBt601AndPaintsOpaqueBars) {
  Letterboxer box(1280, 720);
  auto canvas = box.fit(I420Picture::solid(640, 480, 81, 90, 240));
  Placement p{960, 720, 160, 0};
  expect_bars_and_alpha(canvas, p);
  for (auto [x, y] : {std::pair{160u, 0u}, {640u, 360u}, {1119u, 719u}}) {
    auto px = pixel(canvas, x, y);
    EXPECT_NEAR(px.r, 255, 3) << x << "," << y;
    EXPECT_NEAR(px.g, 0, 3);
    EXPECT_NEAR(px.b, 0, 3);
  }
  EXPECT_TRUE(is_bar(pixel(canvas, 159, 360)));
  EXPECT_TRUE(is_bar(pixel(canvas, 1120, 360)));

  // An unscaled 1280 x 720 source covers the whole canvas.
  canvas = box.fit(I420Picture::solid(1280, 720, 145, 54, 34));
  for (auto [x, y] : {std::pair{0u, 0u}, {1279u, 719u}, {100u, 500u}}) {
    auto px = pixel(canvas, x, y);
    EXPECT_NEAR(px.r, 0, 3);
    EXPECT_NEAR(px.g, 255, 3);
    EXPECT_NEAR(px.b, 0, 3);
    EXPECT_EQ(px.a, 255);
  }
}

// The canvas is handed out by reference, so writes through it show whether the letterboxer
// repainted: a repeated placement must leave the bars alone, a new one must repaint them.
TEST(Letterboxer, RepaintsBarsOnlyWhenThePlacementChanges) {
  Letterboxer box(1280, 720);
  auto canvas = box.fit(I420Picture::solid(640, 480, 81, 90, 240));
  auto* bar = const_cast<std::uint8_t*>(canvas.data()) + (100 * 1280 + 10) * 4;
  bar[0] = 0x42;  // a mark in the left bar

  canvas = box.fit(I420Picture::solid(640, 480, 81, 90, 240));
  EXPECT_EQ(pixel(canvas, 10, 100).b, 0x42) << "bars repainted although the placement repeated";

  // 4:3 -> 16:9 covers the old bars with content; 16:9 -> 4:3 paints the bars again.
  canvas = box.fit(I420Picture::solid(1920, 1080, 145, 54, 34));
  EXPECT_NEAR(pixel(canvas, 10, 100).g, 255, 3);
  canvas = box.fit(I420Picture::solid(640, 480, 81, 90, 240));
  expect_bars_and_alpha(canvas, {960, 720, 160, 0});

  // 854 x 480 leaves one-pixel bars at top and bottom.
  canvas = box.fit(I420Picture::solid(854, 480, 81, 90, 240));
  expect_bars_and_alpha(canvas, {1280, 718, 0, 1});
  EXPECT_NEAR(pixel(canvas, 0, 1).r, 255, 3);
  EXPECT_NEAR(pixel(canvas, 0, 718).r, 255, 3);
}

// Quadrants of distinct colours land in the right corners: catches swapped planes and flipped rows.
TEST(Letterboxer, KeepsOrientationAndPlaneOrder) {
  const std::uint32_t w = 320, h = 240;
  std::vector<std::uint8_t> y(w * h), u(w * h / 4), v(w * h / 4);
  for (std::uint32_t r = 0; r < h; ++r) {
    for (std::uint32_t c = 0; c < w; ++c) {
      bool top = r < h / 2, left = c < w / 2;
      // top-left red, top-right green, bottom-left blue, bottom-right white
      std::uint8_t Y = top ? (left ? 81 : 145) : (left ? 41 : 235);
      std::uint8_t U = top ? (left ? 90 : 54) : (left ? 240 : 128);
      std::uint8_t V = top ? (left ? 240 : 34) : (left ? 110 : 128);
      y[r * w + c] = Y;
      if (r % 2 == 0 && c % 2 == 0) {
        u[(r / 2) * (w / 2) + c / 2] = U;
        v[(r / 2) * (w / 2) + c / 2] = V;
      }
    }
  }
  Letterboxer box(1280, 720);
  auto canvas = box.fit(I420Picture::from_planes(w, h, std::move(y), std::move(u), std::move(v)));
  auto tl = pixel(canvas, 300, 100), tr = pixel(canvas, 900, 100);
  auto bl = pixel(canvas, 300, 600), br = pixel(canvas, 900, 600);
  EXPECT_GT(tl.r, 240);
  EXPECT_LT(tl.b, 15);
  EXPECT_GT(tr.g, 240);
  EXPECT_LT(tr.r, 15);
  EXPECT_GT(bl.b, 240);
  EXPECT_LT(bl.r, 15);
  EXPECT_GT(br.r, 240);
  EXPECT_GT(br.g, 240);
  EXPECT_GT(br.b, 240);
}

TEST(Letterboxer, ReleasesThePictureBeforeReturning) {
  auto released = std::make_shared<int>(0);
  std::vector<std::uint8_t> planes(64 * 64 * 3 / 2, 128);
  auto owner = std::shared_ptr<const void>(planes.data(), [released](const void*) { ++*released; });
  I420Picture picture(64, 64, {planes.data(), 64}, {planes.data() + 4096, 32},
                      {planes.data() + 5120, 32}, std::move(owner));
  Letterboxer box(1280, 720);
  (void)box.fit(std::move(picture));
  EXPECT_EQ(*released, 1);
}

TEST(Letterboxer, RefusesCanvasesItCannotSize) {
  EXPECT_THROW(Letterboxer(1, 720), std::invalid_argument);
  EXPECT_THROW(Letterboxer(65536, 16384), std::invalid_argument)
      << "65536 x 16384 x 4 wraps round to 0 in 32 bits";
  EXPECT_NO_THROW(Letterboxer(2, 2));
}

}  // namespace
}  // namespace vcam
