// The background update checker: shortly after start and then every six hours it asks the update
// component for a newer signed release, waits while the front end reports a session, asks the
// user, installs and restarts.
#pragma once

#include <chrono>
#include <string>

#include "update/dev_settings.hpp"
#include "vcam/runtime/task.hpp"

namespace desktop {

class App;

using update::UpdateTiming;

// True when the front end's session record has status "idle", "live" or "backstage".
[[nodiscard]] bool session_busy(const App& app);

// The dialog's message.
[[nodiscard]] std::string update_message(const std::string& new_version,
                                         const std::string& current_version);

// Starts the checker on the app's runtime. It runs only in the copy installed in the install
// folder (updates replace that copy), and not at all when the configured key cannot be used (one
// log line says so; the task returned has then finished). Builds made for tests honour the
// development settings (dev_settings.hpp). Cancelling the task stops the checker at its next wait
// and cuts a transfer within about a second; a question on screen stays there, and its answer
// is ignored.
[[nodiscard]] vcam::rt::Task spawn_update_checker(App& app);

}  // namespace desktop
