// The icons drawn at build time, as they are packaged.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

Bytes read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::uint32_t be32(const Bytes& b, std::size_t at) {
  return std::uint32_t(b[at]) << 24 | std::uint32_t(b[at + 1]) << 16 |
         std::uint32_t(b[at + 2]) << 8 | b[at + 3];
}

struct Png {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  Bytes rows;  // inflated scanlines, each led by its filter byte
};

Png decode(const Bytes& file) {
  Png png;
  const Bytes signature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(file.size() > 8 && Bytes(file.begin(), file.begin() + 8) == signature);
  Bytes packed;
  for (std::size_t at = 8; at + 8 <= file.size();) {
    const auto length = be32(file, at);
    const std::string type(file.begin() + at + 4, file.begin() + at + 8);
    const auto data = file.begin() + static_cast<std::ptrdiff_t>(at + 8);
    if (type == "IHDR") {
      png.width = be32(file, at + 8);
      png.height = be32(file, at + 12);
      png.depth = file[at + 16];
      png.colour = file[at + 17];
    } else if (type == "IDAT") {
      packed.insert(packed.end(), data, data + length);
    }
    at += 12 + length;
  }
  const int channels = png.colour == 4 ? 2 : 4;
  uLongf size = png.height * (1 + png.width * channels);
  png.rows.resize(size);
  EXPECT_EQ(uncompress(png.rows.data(), &size, packed.data(), packed.size()), Z_OK);
  return png;
}

TEST(Icons, TrayGlyphIsABlackDiscCutIntoBandsInAlphaOnly) {
  const auto png = decode(read(fs::path(ICON_DIR) / "tray-glyph.png"));
  ASSERT_EQ(png.width, 36u);
  ASSERT_EQ(png.height, 36u);
  EXPECT_EQ(png.depth, 8);
  EXPECT_EQ(png.colour, 4) << "greyscale with alpha";
  auto alpha = [&](std::uint32_t x, std::uint32_t y) {
    return png.rows[y * (1 + 36 * 2) + 1 + x * 2 + 1];
  };
  for (std::uint32_t y = 0; y < 36; ++y) {
    ASSERT_EQ(png.rows[y * (1 + 36 * 2)], 0) << "no row filter";
    for (std::uint32_t x = 0; x < 36; ++x) {
      ASSERT_EQ(png.rows[y * (1 + 36 * 2) + 1 + x * 2], 0) << "every pixel black";
    }
  }
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(35, 35), 0);
  // Down the middle column: five opaque bands separated by four gaps.
  int bands = 0;
  bool inside = false;
  for (std::uint32_t y = 0; y < 36; ++y) {
    const bool opaque = alpha(18, y) > 200;
    if (opaque && !inside) ++bands;
    inside = opaque;
  }
  EXPECT_EQ(bands, 5);
}

TEST(Icons, BundleIconsCarryTheirSizes) {
  const fs::path dir = fs::path(ICON_DIR) / "icons";
  struct Case {
    const char* file;
    std::uint32_t size;
  };
  for (auto [file, size] :
       {Case{"32x32.png", 32}, Case{"128x128.png", 128}, Case{"128x128@2x.png", 256}}) {
    SCOPED_TRACE(file);
    auto png = decode(read(dir / file));
    EXPECT_EQ(png.width, size);
    EXPECT_EQ(png.height, size);
    EXPECT_EQ(png.colour, 6) << "RGBA";
  }
  const auto icns = read(dir / "icon.icns");
  ASSERT_GE(icns.size(), 8u);
  EXPECT_EQ(std::string(icns.begin(), icns.begin() + 4), "icns");
  EXPECT_EQ(be32(icns, 4), icns.size());
  const auto ico = read(dir / "icon.ico");
  ASSERT_GE(ico.size(), 6u);
  EXPECT_EQ(ico[2], 1) << "an icon resource";
  EXPECT_EQ(ico[4], 3) << "three sizes";
}

}  // namespace
