// The start-up hook's maintenance steps, wired to the app: the install-location decision and the
// camera-driver step.
#pragma once

#include <memory>
#include <string>

#include "install/driver.hpp"
#include "install/move_to_apps.hpp"
#include "install/system.hpp"

namespace desktop {

class App;

// This platform's `System`: the install folder of the build settings below the user's home.
[[nodiscard]] std::shared_ptr<const install::System> platform_system();

// The driver step's view of the app. It outlives the app (a device check may still be running at
// exit); `detach` cuts it off, after which it records the state but sends nothing.
class AppDriverHost;
[[nodiscard]] std::shared_ptr<AppDriverHost> make_driver_host(App& app);
void detach(AppDriverHost& host);

// Makes sure the app runs from the install folder; `Relaunching` means the installed copy has been
// started and this process must exit with status 0.
[[nodiscard]] install::MoveOutcome ensure_in_applications(App& app);

// In the install folder: makes sure the application menu lists this copy (desktop entry and
// icons). Failures are logged.
void ensure_in_menu(App& app);

// Tells the user why the app could not move itself and how to do it by hand.
void explain_manual_move(App& app, const std::string& reason);

// The camera-driver step at start-up.
void install_driver(App& app);

// The body of the front end's `vcam_install` before its reply.
void vcam_install(App& app);

}  // namespace desktop
