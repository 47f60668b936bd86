/*
 * Builds pictures whose plane views stay valid through a shared owner: solid() fills three vectors
 * and passes them to from_planes(), which moves them into one heap block and hands that block to
 * the wrapping constructor as owner.
 */
#include "vcam/room/picture.hpp"

#include <utility>

namespace vcam::room {
namespace {
struct OwnedPlanes {
  std::vector<std::uint8_t> y, u, v;
};
}  // namespace

I420Picture::I420Picture(std::uint32_t width, std::uint32_t height, PlaneView y, PlaneView u,
                         PlaneView v, std::shared_ptr<const void> owner)
    : width_(width), height_(height), y_(y), u_(u), v_(v), owner_(std::move(owner)) {}

I420Picture I420Picture::solid(std::uint32_t width, std::uint32_t height, std::uint8_t y,
                               std::uint8_t u, std::uint8_t v) {
  // Widened to size_t before multiplying, so the product is not cut to 32 bits; a 5x3 picture gets
  // 15 luma samples and 3 * 2 = 6 in each chroma plane.
  std::size_t luma = std::size_t{width} * height;
  std::size_t chroma = std::size_t{chroma_width(width)} * chroma_height(height);
  return from_planes(width, height, std::vector<std::uint8_t>(luma, y),
                     std::vector<std::uint8_t>(chroma, u), std::vector<std::uint8_t>(chroma, v));
}

I420Picture I420Picture::from_planes(std::uint32_t width, std::uint32_t height,
                                     std::vector<std::uint8_t> y, std::vector<std::uint8_t> u,
                                     std::vector<std::uint8_t> v) {
  // The vectors reach their final place before the views below take their data pointers.
  auto planes =
      std::make_shared<OwnedPlanes>(OwnedPlanes{std::move(y), std::move(u), std::move(v)});
  auto cw = static_cast<int>(chroma_width(width));
  return I420Picture(width, height, {planes->y.data(), static_cast<int>(width)},
                     {planes->u.data(), cw}, {planes->v.data(), cw}, planes);
}

}  // namespace vcam::room
