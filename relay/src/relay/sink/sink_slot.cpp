/*
 * Sends idle through the same guarded path as other sink calls, and rethrows a stored exception to
 * read its text.
 */
#include "relay/sink/sink_slot.hpp"

#include <exception>

#include "vcam/log/log.hpp"

namespace vcam {

void SinkSlot::idle() {
  (void)with([](FrameSink& sink) {
    sink.idle();
    return true;
  });
}

// Runs with `mutex_` still held, so it must not call the slot.
void SinkSlot::report_poisoned(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    log::get(log::RELAY)->error("vcam: frame sink failed, camera output stays off: {}", e.what());
  } catch (...) {
    log::get(log::RELAY)->error("vcam: frame sink failed, camera output stays off");
  }
}

}  // namespace vcam
