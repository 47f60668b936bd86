#include "vcam/runtime/recycling.hpp"

#include <array>
#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define VCAM_POISON(block, bytes) ASAN_POISON_MEMORY_REGION(block, bytes)
#define VCAM_UNPOISON(block, bytes) ASAN_UNPOISON_MEMORY_REGION(block, bytes)
#else
#define VCAM_POISON(block, bytes) ((void)(block), (void)(bytes))
#define VCAM_UNPOISON(block, bytes) ((void)(block), (void)(bytes))
#endif

namespace vcam::rt::detail {

namespace {
// Blocks still here at exit stay reachable from this array, so leak checkers do not report them.
// Under AddressSanitizer a block is poisoned while it waits in a slot, and only the bytes asked
// for are usable once it is handed out: a use after free, or past the end, is reported as it
// would be for the heap's own blocks.
std::array<std::atomic<void*>, RECYCLED_SLOTS> g_slots{};
}  // namespace

void* recycled_allocate(std::size_t bytes) {
  if (bytes > RECYCLED_BLOCK_BYTES) return ::operator new(bytes);
  for (auto& slot : g_slots) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    if (void* block = slot.exchange(nullptr, std::memory_order_acquire)) {
      VCAM_UNPOISON(block, bytes);
      return block;
    }
  }
  void* block = ::operator new(RECYCLED_BLOCK_BYTES);
  VCAM_POISON(static_cast<char*>(block) + bytes, RECYCLED_BLOCK_BYTES - bytes);
  return block;
}

void recycled_deallocate(void* block, std::size_t bytes) noexcept {
  if (block == nullptr) return;
  if (bytes <= RECYCLED_BLOCK_BYTES) {
    // Poisoned before it is offered: once in a slot, another thread may take it at once.
    VCAM_POISON(block, RECYCLED_BLOCK_BYTES);
    for (auto& slot : g_slots) {
      void* empty = nullptr;
      if (slot.compare_exchange_strong(empty, block, std::memory_order_release,
                                       std::memory_order_relaxed)) {
        return;
      }
    }
    VCAM_UNPOISON(block, RECYCLED_BLOCK_BYTES);
  }
  ::operator delete(block);
}

}  // namespace vcam::rt::detail
