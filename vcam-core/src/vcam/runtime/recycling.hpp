// Memory for small objects that one thread makes and another frees, once for every picture: the
// post that resumes a waiting task from the room client's thread, a picture's owner. A thread-local
// cache does not help there (the block is freed on the other thread), so freed blocks go into a few
// lock-free slots shared by all threads and are handed out again. In the steady state nothing is
// allocated; a request larger than a block, or one that finds every slot empty, goes to the heap.
#pragma once

#include <cstddef>
#include <new>

namespace vcam::rt {

namespace detail {
inline constexpr std::size_t RECYCLED_BLOCK_BYTES = 512;
inline constexpr std::size_t RECYCLED_SLOTS = 16;
void* recycled_allocate(std::size_t bytes);
void recycled_deallocate(void* block, std::size_t bytes) noexcept;
}  // namespace detail

template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;
  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>& /*other*/) noexcept {}  // NOLINT: rebinding

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    return static_cast<T*>(detail::recycled_allocate(n * sizeof(T)));
  }
  void deallocate(T* block, std::size_t n) noexcept {
    detail::recycled_deallocate(block, n * sizeof(T));
  }

  template <class U>
  friend bool operator==(const RecyclingAllocator& /*a*/, const RecyclingAllocator<U>& /*b*/) {
    return true;
  }
};

}  // namespace vcam::rt
