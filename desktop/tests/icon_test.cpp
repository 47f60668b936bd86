// The icons drawn at build time, as they are packaged.
#include <gtest/gtest.h>
#include <png.h>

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
  int depth = 0, colour = 0;  // as the file's header states them
  Bytes pixels;               // decoded in the file's own channel layout, rows without padding
};

// Decodes with libpng; the header's depth and colour type are rebuilt from the format libpng
// reports for the file.
Png decode(const Bytes& file) {
  Png png;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, file.data(), file.size())) {
    ADD_FAILURE() << "libpng: " << image.message;
    return png;
  }
  png.width = image.width;
  png.height = image.height;
  png.depth = (image.format & PNG_FORMAT_FLAG_LINEAR) != 0 ? 16 : 8;
  const bool alpha = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
  const bool colour = (image.format & PNG_FORMAT_FLAG_COLOR) != 0;
  png.colour = (colour ? 2 : 0) | (alpha ? 4 : 0);
  image.format &= ~PNG_FORMAT_FLAG_LINEAR;  // 8 bits per channel out
  png.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, png.pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "libpng: " << image.message;
  }
  return png;
}

// Black bands in a white halo: the glyph shows on a dark panel and on a light one. Panels that
// recolour icons get the same bands as a symbolic SVG.
TEST(Icons, TrayGlyphIsADiscCutIntoBlackBandsInAWhiteHalo) {
  const auto png = decode(read(fs::path(ICON_DIR) / "tray-glyph.png"));
  ASSERT_EQ(png.width, 36u);
  ASSERT_EQ(png.height, 36u);
  EXPECT_EQ(png.depth, 8);
  EXPECT_EQ(png.colour, 4) << "greyscale with alpha";
  ASSERT_EQ(png.pixels.size(), 36u * 36u * 2u);
  auto grey = [&](std::uint32_t x, std::uint32_t y) { return png.pixels[(y * 36 + x) * 2]; };
  auto alpha = [&](std::uint32_t x, std::uint32_t y) { return png.pixels[(y * 36 + x) * 2 + 1]; };
  EXPECT_EQ(alpha(0, 0), 0);
  EXPECT_EQ(alpha(35, 35), 0);
  // Down the middle column: white halo, then five black bands with white between them, then halo.
  std::string seen;
  for (std::uint32_t y = 0; y < 36; ++y) {
    if (alpha(18, y) < 200) continue;
    const char c = grey(18, y) < 60 ? 'B' : grey(18, y) > 200 ? 'W' : '-';
    if (c != '-' && (seen.empty() || seen.back() != c)) seen += c;
  }
  EXPECT_EQ(seen, "WBWBWBWBWBW");

  const auto svg = read(fs::path(ICON_DIR) / "icons/tray-symbolic.svg");
  const std::string text(svg.begin(), svg.end());
  EXPECT_TRUE(text.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\"")) << text;
  std::size_t rects = 0;
  for (auto at = text.find("<rect"); at != std::string::npos; at = text.find("<rect", at + 1)) {
    ++rects;
  }
  EXPECT_EQ(rects, 5u) << text;
  // Plasma recolours what its colour-scheme class names, through the style sheet of this id.
  EXPECT_NE(text.find("<style id=\"current-color-scheme\""), std::string::npos) << text;
  EXPECT_NE(text.find("class=\"ColorScheme-Text\" fill=\"currentColor\""), std::string::npos);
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
