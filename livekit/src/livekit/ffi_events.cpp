#include "livekit/ffi_events.hpp"

namespace lk {

void Delivery::Release::operator()(EventSlot* slot) const noexcept {
  if (spares) {
    spares->give(slot);
  } else {
    delete slot;
  }
}

Delivery::Delivery() : Delivery(std::unique_ptr<EventSlot, Release>(new EventSlot, Release{})) {}

Delivery::Delivery(std::unique_ptr<EventSlot, Release> slot)
    : slot_(std::move(slot)), event_(slot_->fresh_event()) {}

Delivery::~Delivery() {
  handles = HandleBag();  // the handles go before the event that named them
}

}  // namespace lk
