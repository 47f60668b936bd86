// The memory events are decoded into: reused slots, each an arena over a block of its own, so that
// a received frame's event costs no allocation on the way in.
#pragma once

#include <google/protobuf/arena.h>

#include <array>
#include <cstddef>
#include <mutex>
#include <vector>

#include "livekit/ffi.hpp"

namespace lk {

struct EventSlot {
  // Far more than a frame's event (a few hundred bytes) or a typical log batch; a larger event
  // takes further blocks from the heap, returned when the slot is used again.
  static constexpr std::size_t BLOCK_BYTES = 16 * 1024;
  alignas(std::max_align_t) std::array<char, BLOCK_BYTES> block{};
  google::protobuf::Arena arena{block.data(), block.size()};

  proto::FfiEvent* fresh_event() {
    arena.Reset();
    return google::protobuf::Arena::CreateMessage<proto::FfiEvent>(&arena);
  }
};

class EventSlots {
 public:
  static constexpr std::size_t SPARE = 8;
  EventSlots() { spare_.reserve(SPARE); }
  ~EventSlots() {
    for (auto* slot : spare_) delete slot;
  }
  EventSlot* take() {
    {
      std::lock_guard lock(mutex_);
      if (!spare_.empty()) {
        auto* slot = spare_.back();
        spare_.pop_back();
        return slot;
      }
    }
    return new EventSlot;
  }
  void give(EventSlot* slot) noexcept {
    {
      std::lock_guard lock(mutex_);
      if (spare_.size() < SPARE) {
        spare_.push_back(slot);
        return;
      }
    }
    delete slot;
  }

 private:
  std::mutex mutex_;
  std::vector<EventSlot*> spare_;
};

}  // namespace lk
