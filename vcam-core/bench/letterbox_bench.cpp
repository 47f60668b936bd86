// Letterboxer cost per frame, against a plain copy of the canvas measured in the same run.
//
// Each case runs in batches; the table reports the median batch, in nanoseconds per frame, and its
// ratio to the median of the plain canvas copy. Ratios are what to compare between machines.
//   letterbox_bench [batches] [frames-per-batch]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "vcam/convert/letterboxer.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double median_ns_per_frame(int batches, int frames, const std::function<void()>& one_frame) {
  for (int i = 0; i < frames; ++i) one_frame();  // warm up caches and scratch memory
  std::vector<double> per_frame;
  for (int b = 0; b < batches; ++b) {
    auto start = Clock::now();
    for (int i = 0; i < frames; ++i) one_frame();
    std::chrono::duration<double, std::nano> took = Clock::now() - start;
    per_frame.push_back(took.count() / frames);
  }
  std::sort(per_frame.begin(), per_frame.end());
  return per_frame[per_frame.size() / 2];
}

// A source picture with some texture, so scaling is not trivially uniform.
vcam::room::I420Picture textured(std::uint32_t w, std::uint32_t h,
                                 const std::vector<std::uint8_t>& y,
                                 const std::vector<std::uint8_t>& u,
                                 const std::vector<std::uint8_t>& v) {
  auto cw = static_cast<int>(vcam::room::I420Picture::chroma_width(w));
  return vcam::room::I420Picture(w, h, {y.data(), static_cast<int>(w)}, {u.data(), cw},
                                 {v.data(), cw}, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const int batches = argc > 1 ? std::atoi(argv[1]) : 15;
  const int frames = argc > 2 ? std::atoi(argv[2]) : 20;

  std::vector<std::uint8_t> canvas(camera_contract::CANVAS_BYTES, 0x7f);
  std::vector<std::uint8_t> copy(canvas.size());
  const double copy_ns = median_ns_per_frame(batches, frames, [&] {
    std::memcpy(copy.data(), canvas.data(), canvas.size());
    asm volatile("" : : "r"(copy.data()) : "memory");
  });

  struct Source {
    std::uint32_t w, h;
  };
  const Source sources[] = {{1920, 1080}, {1280, 720}, {640, 480}, {3840, 2160}, {720, 1280}};

  std::printf("| source | content | ns per frame | ratio to canvas copy |\n");
  std::printf("|---|---|---:|---:|\n");
  std::printf("| (plain copy of the %zu-byte canvas) | | %.0f | 1.00 |\n", canvas.size(), copy_ns);
  for (auto [w, h] : sources) {
    const std::uint32_t cw = vcam::room::I420Picture::chroma_width(w);
    const std::uint32_t ch = vcam::room::I420Picture::chroma_height(h);
    std::vector<std::uint8_t> y(std::size_t{w} * h), u(std::size_t{cw} * ch), v(u.size());
    for (std::size_t i = 0; i < y.size(); ++i) y[i] = static_cast<std::uint8_t>(16 + (i * 7) % 219);
    for (std::size_t i = 0; i < u.size(); ++i) {
      u[i] = static_cast<std::uint8_t>(16 + (i * 3) % 224);
      v[i] = static_cast<std::uint8_t>(16 + (i * 5) % 224);
    }
    vcam::Letterboxer box(camera_contract::OUTPUT_WIDTH, camera_contract::OUTPUT_HEIGHT);
    const double ns = median_ns_per_frame(batches, frames, [&] {
      auto out = box.fit(textured(w, h, y, u, v));
      asm volatile("" : : "r"(out.data()) : "memory");
    });
    auto p = *box.placement();
    std::printf("| %u x %u | %u x %u | %.0f | %.2f |\n", w, h, p.width, p.height, ns, ns / copy_ns);
  }
  return 0;
}
