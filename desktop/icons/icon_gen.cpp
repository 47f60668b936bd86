// Draws the app's icons at build time: the tray glyph (36 × 36, grey + alpha: a disc cut into
// horizontal bands, black with a white halo), the same glyph as a symbolic SVG for themed panels,
// and the bundle icons (the glyph in white on a rounded square), as PNG files plus the .icns and
// .ico containers that carry several sizes.
//   vantorel-icon-gen OUTPUT_DIR
#include <png.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void put_u32be(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}
void put_u16le(Bytes& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put_u32le(Bytes& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A square picture as a PNG file. `format` is libpng's PNG_FORMAT_GA (grey + alpha) or
// PNG_FORMAT_RGBA, 8 bits per channel. Empty when libpng refuses.
Bytes encode_png(int size, png_uint_32 format, const Bytes& pixels) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(size);
  image.height = static_cast<png_uint_32>(size);
  image.format = format;
  png_alloc_size_t length = 0;
  if (!png_image_write_to_memory(&image, nullptr, &length, 0, pixels.data(), 0, nullptr)) return {};
  Bytes png(length);
  if (!png_image_write_to_memory(&image, png.data(), &length, 0, pixels.data(), 0, nullptr)) {
    return {};
  }
  png.resize(length);
  return png;
}

// Coverage of the banded disc at pixel (x, y) of a `size` square, 4 × 4 samples per pixel. The disc
// fills `scale` of the square; four gaps split it into five bands.
double glyph_coverage(int size, double scale, int x, int y) {
  const double centre = size / 2.0, radius = size * scale / 2.0;
  const double band = 2 * radius / 5.0, gap = radius * 0.14;
  int inside = 0;
  for (int sy = 0; sy < 4; ++sy) {
    for (int sx = 0; sx < 4; ++sx) {
      const double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
      const double dx = px - centre, dy = py - centre;
      if (dx * dx + dy * dy > radius * radius) continue;
      const double from_top = py - (centre - radius);
      bool in_gap = false;
      for (int k = 1; k < 5; ++k) in_gap |= std::abs(from_top - k * band) < gap / 2;
      if (!in_gap) ++inside;
    }
  }
  return inside / 16.0;
}

// The tray glyph: black bands with a white halo, so that it stands out on a dark panel and on a
// light one alike (only macOS recolours a template image by its alpha).
Bytes tray_glyph() {
  constexpr int SIZE = 36, HALO = 2;
  constexpr double SCALE = 0.8;
  std::vector<double> glyph(SIZE * SIZE);
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) glyph[y * SIZE + x] = glyph_coverage(SIZE, SCALE, x, y);
  }
  Bytes pixels;
  for (int y = 0; y < SIZE; ++y) {
    for (int x = 0; x < SIZE; ++x) {
      // The halo: the glyph grown by HALO pixels in every direction.
      double halo = 0;
      for (int dy = -HALO; dy <= HALO; ++dy) {
        for (int dx = -HALO; dx <= HALO; ++dx) {
          const int sx = x + dx, sy = y + dy;
          if (sx < 0 || sy < 0 || sx >= SIZE || sy >= SIZE || dx * dx + dy * dy > HALO * HALO) {
            continue;
          }
          halo = std::max(halo, glyph[sy * SIZE + sx]);
        }
      }
      const double ink = glyph[y * SIZE + x];
      const double alpha = std::max(halo, ink);
      // Black ink over the white halo.
      const double grey = alpha > 0 ? (alpha - ink) / alpha : 0;
      pixels.push_back(static_cast<std::uint8_t>(std::lround(255 * grey)));
      pixels.push_back(static_cast<std::uint8_t>(std::lround(255 * alpha)));
    }
  }
  return encode_png(SIZE, PNG_FORMAT_GA, pixels);
}

// The glyph as a symbolic icon for themed panels, which recolour it to suit themselves: the disc's
// five bands as rectangles clipped to the disc, in the usual symbolic grey. GNOME recolours any
// symbolic icon; Plasma only the parts in its colour-scheme classes, whose colour it sets through
// the style sheet of that id.
std::string symbolic_svg() {
  constexpr double SIDE = 16, RADIUS = SIDE * 0.9 / 2, TOP = SIDE / 2 - RADIUS;
  constexpr double BAND = 2 * RADIUS / 5, GAP = RADIUS * 0.14;
  std::string svg =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\" "
      "viewBox=\"0 0 16 16\">\n"
      "  <defs><clipPath id=\"disc\"><circle cx=\"8\" cy=\"8\" r=\"" +
      std::to_string(RADIUS) +
      "\"/></clipPath>\n"
      "    <style id=\"current-color-scheme\" type=\"text/css\">.ColorScheme-Text { color: "
      "#2e3436; }</style>\n"
      "  </defs>\n"
      "  <g clip-path=\"url(#disc)\" class=\"ColorScheme-Text\" fill=\"currentColor\">\n";
  for (int k = 0; k < 5; ++k) {
    const double from = TOP + k * BAND + (k == 0 ? 0 : GAP / 2);
    const double to = TOP + (k + 1) * BAND - (k == 4 ? 0 : GAP / 2);
    svg += "    <rect x=\"0\" y=\"" + std::to_string(from) + "\" width=\"16\" height=\"" +
           std::to_string(to - from) + "\"/>\n";
  }
  return svg + "  </g>\n</svg>\n";
}

// The white glyph on a violet rounded square.
Bytes app_icon(int size) {
  constexpr std::array<double, 3> BACKGROUND{0x5b, 0x3d, 0xf5};
  const double corner = size * 0.22;
  Bytes pixels;
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      int inside = 0;
      for (int s = 0; s < 16; ++s) {
        const double px = x + (s % 4 + 0.5) / 4, py = y + (s / 4 + 0.5) / 4;
        const double qx = std::max({corner - px, px - (size - corner), 0.0});
        const double qy = std::max({corner - py, py - (size - corner), 0.0});
        if (qx * qx + qy * qy <= corner * corner) ++inside;
      }
      const double square = inside / 16.0, glyph = glyph_coverage(size, 0.6, x, y);
      for (double c : BACKGROUND) {
        pixels.push_back(static_cast<std::uint8_t>(std::lround(c + (255 - c) * glyph)));
      }
      pixels.push_back(static_cast<std::uint8_t>(std::lround(255 * square)));
    }
  }
  return encode_png(size, PNG_FORMAT_RGBA, pixels);
}

// The .icns and .ico containers are a short header and a directory in front of the PNG files
// themselves; neither libpng nor Qt's built-in image formats write them.
Bytes icns(const std::vector<std::pair<std::string, Bytes>>& entries) {
  Bytes out = {'i', 'c', 'n', 's'};
  std::uint32_t total = 8;
  for (const auto& [type, png] : entries) total += 8 + static_cast<std::uint32_t>(png.size());
  put_u32be(out, total);
  for (const auto& [type, png] : entries) {
    out.insert(out.end(), type.begin(), type.end());
    put_u32be(out, 8 + static_cast<std::uint32_t>(png.size()));
    out.insert(out.end(), png.begin(), png.end());
  }
  return out;
}

Bytes ico(const std::vector<std::pair<int, Bytes>>& entries) {
  Bytes out;
  put_u16le(out, 0);
  put_u16le(out, 1);
  put_u16le(out, static_cast<std::uint16_t>(entries.size()));
  std::uint32_t offset = 6 + 16 * static_cast<std::uint32_t>(entries.size());
  for (const auto& [size, png] : entries) {
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
    out.push_back(0);
    out.push_back(0);
    put_u16le(out, 1);
    put_u16le(out, 32);
    put_u32le(out, static_cast<std::uint32_t>(png.size()));
    put_u32le(out, offset);
    offset += static_cast<std::uint32_t>(png.size());
  }
  for (const auto& [size, png] : entries) out.insert(out.end(), png.begin(), png.end());
  return out;
}

bool write(const std::filesystem::path& path, const Bytes& data) {
  if (data.empty()) return false;
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vantorel-icon-gen OUTPUT_DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::filesystem::create_directories(dir / "icons");
  const Bytes i32 = app_icon(32), i128 = app_icon(128), i256 = app_icon(256);
  const std::string svg = symbolic_svg();
  const bool ok =
      write(dir / "tray-glyph.png", tray_glyph()) &&
      write(dir / "icons/tray-symbolic.svg", Bytes(svg.begin(), svg.end())) &&
      write(dir / "icons/32x32.png", i32) && write(dir / "icons/128x128.png", i128) &&
      write(dir / "icons/128x128@2x.png", i256) &&
      write(dir / "icons/icon.icns", icns({{"icp5", i32}, {"ic07", i128}, {"ic08", i256}})) &&
      write(dir / "icons/icon.ico", ico({{32, i32}, {128, i128}, {256, i256}}));
  if (!ok) {
    std::fprintf(stderr, "vantorel-icon-gen: could not write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
