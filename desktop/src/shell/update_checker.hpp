// The background update checker: shortly after start and then every six hours it asks the update
// component for a newer signed release, waits while the front end reports a session, asks the
// user, installs and restarts.
#pragma once

#include <chrono>
#include <string>

namespace desktop {

class App;

struct UpdateTiming {
  std::chrono::seconds first{20};
  std::chrono::seconds interval{21600};
  std::chrono::seconds busy_retest{60};
  // How long the new version may take to start before the previous one is swapped back.
  std::chrono::seconds health_wait{30};
  // How long a transfer may make no progress before it is cut.
  std::chrono::seconds stall_limit{20};
};

// True when the front end's session record has status "idle", "live" or "backstage".
[[nodiscard]] bool session_busy(const App& app);

// The dialog's message.
[[nodiscard]] std::string update_message(const std::string& new_version,
                                         const std::string& current_version);

// Starts the checker on the app's runtime. It runs only in the copy installed in the install
// folder (updates replace that copy), and not at all when the configured key cannot be used (one
// log line says so). Development settings: VANTOREL_UPDATE_ENDPOINT and VANTOREL_UPDATE_CA_FILE
// replace the built-in endpoint and add an authority; VANTOREL_UPDATE_TIMING=
// "first,interval,busy[,health[,stall]]" (seconds) replaces the timing.
void spawn_update_checker(App& app);

}  // namespace desktop
