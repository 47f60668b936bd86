// The last session record the front end pushed with `tray_update`; none until the first push and
// after a push of null. The lock is held only to replace or copy the record.
#pragma once

#include <mutex>
#include <optional>

#include "tray/session_state.hpp"

namespace desktop::tray {

class TrayModel {
 public:
  void store(std::optional<SessionState> session) {
    std::lock_guard lock(lock_);
    session_ = std::move(session);
  }
  [[nodiscard]] std::optional<SessionState> session() const {
    std::lock_guard lock(lock_);
    return session_;
  }

 private:
  mutable std::mutex lock_;
  std::optional<SessionState> session_;
};

// Whether the front end's last record says a session runs (`SessionState::running`).
[[nodiscard]] inline bool session_running(const TrayModel& model) {
  auto session = model.session();
  return session && session->running();
}

}  // namespace desktop::tray
