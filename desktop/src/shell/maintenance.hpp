// The start-up hook's maintenance steps: the install-location decision, the camera-driver step and
// the background update checker. Their work lands with their own modules; until then they leave
// everything as it is.
#pragma once

#include <string>

namespace desktop {

class App;

struct MoveOutcome {
  enum class Kind { Unchanged, Relaunching, Failed };
  Kind kind = Kind::Unchanged;
  std::string reason;  // for Failed
};

// Makes sure the app runs from the install folder; `Relaunching` means the installed copy has been
// started and this process must exit with status 0.
[[nodiscard]] MoveOutcome ensure_in_applications();

// Tells the user why the app could not move itself and how to do it by hand.
void explain_manual_move(App& app, const std::string& reason);

// The camera-driver step: activation of the camera and the recorded driver state. Also the body
// of the front end's `vcam_install`.
void install_driver(App& app);

// Starts the background update checker.
void spawn_update_checker(App& app);

}  // namespace desktop
