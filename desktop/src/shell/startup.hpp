// The start-up hook: runs once on the UI thread when the event loop has started.
#pragma once

#include "vcam/expected.hpp"

namespace desktop {

class App;

// In order: the install-location decision (a relaunch exits here with status 0), the main window
// on the web address, the status forwarding, the tray, the camera-driver step, the explanation of a
// failed move, the update checker. An error abandons start-up (no window, or no tray).
[[nodiscard]] vcam::Expected<> setup(App& app);

}  // namespace desktop
