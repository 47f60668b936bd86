// What tests hear in recorded sound: how strong one frequency is, and where the sound falls silent.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>
#include <vector>

namespace testsound {

// The strength of `hz` in `samples` (48 kHz), as the Goertzel filter measures it: about half the
// amplitude of a sine of that frequency. It is measured over 20 ms blocks and averaged, so that a
// jump in the sine's phase (samples a receiver dropped or stretched to keep up) does not cancel
// what came before it, as one measure over the whole recording would.
inline double strength(std::span<const float> samples, double hz) {
  if (samples.empty()) return 0;
  const double w = 2 * std::numbers::pi * hz / 48000, coeff = 2 * std::cos(w);
  auto block = [&](std::span<const float> part) {
    double s1 = 0, s2 = 0;
    for (float x : part) {
      const double s0 = x + coeff * s1 - s2;
      s2 = s1;
      s1 = s0;
    }
    return std::sqrt(s1 * s1 + s2 * s2 - coeff * s1 * s2) / double(part.size());
  };
  constexpr std::size_t BLOCK = 960;  // 20 ms: whole periods of 50 Hz and its multiples
  if (samples.size() < BLOCK) return block(samples);
  double sum = 0;
  std::size_t blocks = 0;
  for (; (blocks + 1) * BLOCK <= samples.size(); ++blocks) {
    sum += block(samples.subspan(blocks * BLOCK, BLOCK));
  }
  return sum / double(blocks);
}

// The lengths of the runs of at least `min_length` samples whose magnitude stays below `quiet`.
inline std::vector<std::size_t> silences(std::span<const float> samples, std::size_t min_length,
                                         float quiet = 1e-3f) {
  std::vector<std::size_t> runs;
  std::size_t run = 0;
  for (float x : samples) {
    if (std::fabs(x) < quiet) {
      ++run;
      continue;
    }
    if (run >= min_length) runs.push_back(run);
    run = 0;
  }
  if (run >= min_length) runs.push_back(run);
  return runs;
}

}  // namespace testsound
