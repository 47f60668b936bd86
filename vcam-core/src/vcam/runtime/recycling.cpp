#include "vcam/runtime/recycling.hpp"

#include <array>
#include <atomic>

namespace vcam::rt::detail {

namespace {
// Blocks still here at exit stay reachable from this array, so leak checkers do not report them.
std::array<std::atomic<void*>, RECYCLED_SLOTS> g_slots{};
}  // namespace

void* recycled_allocate(std::size_t bytes) {
  if (bytes > RECYCLED_BLOCK_BYTES) return ::operator new(bytes);
  for (auto& slot : g_slots) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) return block;
  }
  return ::operator new(RECYCLED_BLOCK_BYTES);
}

void recycled_deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes <= RECYCLED_BLOCK_BYTES) {
    for (auto& slot : g_slots) {
      void* empty = nullptr;
      if (slot.compare_exchange_strong(empty, block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
  }
  ::operator delete(block);
}

}  // namespace vcam::rt::detail
