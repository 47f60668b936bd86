// Fits an I420 picture of any size into a fixed BGRA canvas (the camera format).
//
// The picture is scaled (libyuv box filter; a shrink by exactly two thirds, as from 1920 x 1080,
// by the letterboxer itself with libyuv's arithmetic) to the largest even size that fits without
// distortion, centred, and converted to BGRA with BT.601 limited-range coefficients straight into
// its rectangle of the canvas; everything outside it is opaque black. The canvas and the scaled
// picture's memory are kept from call to call, and the bars are repainted only when the placement
// changes, so a steady source size allocates nothing of ours (libyuv's scaler, outside the
// two-thirds shrink, takes a few rows of working memory per call).
//
// Not thread-safe: one letterboxer per frame pump.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "vcam/room/picture.hpp"

namespace vcam {

struct Placement {
  std::uint32_t width = 0;   // content width
  std::uint32_t height = 0;  // content height
  std::uint32_t left = 0;
  std::uint32_t top = 0;

  friend bool operator==(const Placement&, const Placement&) = default;
};

class Letterboxer {
 public:
  // Canvas of `width` x `height` pixels; both at least 2.
  Letterboxer(std::uint32_t width, std::uint32_t height);

  // Where a source of `source_width` x `source_height` goes on a `width` x `height` canvas.
  [[nodiscard]] static Placement place(std::uint32_t source_width, std::uint32_t source_height,
                                       std::uint32_t width, std::uint32_t height);

  // Letterboxes `picture` (released before returning) and returns the whole canvas, rows of
  // width x 4 bytes. The view stays valid until the next call or the letterboxer's end.
  [[nodiscard]] std::span<const std::uint8_t> fit(room::I420Picture picture);

  // The same canvas written into memory of someone else's (a camera buffer): `height` rows of
  // `width` x 4 bytes, `stride` bytes apart (at least width x 4). Every byte of those rows is
  // written, the bars included, whatever the memory held; the letterboxer's own canvas is left
  // alone. Releases `picture` before returning.
  void fit_into(room::I420Picture picture, std::uint8_t* canvas, std::size_t stride);

  [[nodiscard]] std::optional<Placement> placement() const { return placement_; }
  [[nodiscard]] std::uint32_t width() const { return width_; }
  [[nodiscard]] std::uint32_t height() const { return height_; }

 private:
  void fill_canvas();
  // The placement's content (or black, for an empty picture) into `canvas`; false when black.
  bool draw(const room::I420Picture& picture, std::uint8_t* canvas, std::size_t stride);
  // Scales the picture to the placement's size (through the kept scaled-picture buffer) and
  // converts it into `out`. False when the scaler refuses.
  [[nodiscard]] bool scale_into(const room::I420Picture& picture, std::uint8_t* out,
                                std::size_t out_stride);

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<std::uint8_t> canvas_;
  std::vector<std::uint8_t> scaled_;    // the scaled picture's planes, kept for the next frame
  std::vector<std::uint8_t> row_;       // a blended source row, when the letterboxer scales itself
  std::optional<Placement> placement_;  // of the last picture
  std::optional<Placement> canvas_placement_;  // the one the own canvas's bars are painted for
};

}  // namespace vcam
