#include "shell/maintenance.hpp"

namespace desktop {

MoveOutcome ensure_in_applications() {
  return {};
}

void explain_manual_move(App&, const std::string&) {}

void install_driver(App&) {}

void spawn_update_checker(App&) {}

}  // namespace desktop
