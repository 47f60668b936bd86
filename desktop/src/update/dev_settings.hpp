// The updater's development settings, for builds that run tests against a local release server:
//   VANTOREL_UPDATE_ENDPOINT  replaces the built-in release description's address;
//   VANTOREL_UPDATE_CA_FILE   adds an authority for that server's certificate;
//   VANTOREL_UPDATE_TIMING    "first,interval,busy[,health[,stall]]" (whole seconds) replaces the
//                             timing.
// A release build ignores them: whoever can change the user's launcher entry could otherwise point
// the updater at another server and authority. It says once in the log that it did.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace desktop::update {

struct UpdateTiming {
  std::chrono::seconds first{20};
  std::chrono::seconds interval{21600};
  std::chrono::seconds busy_retest{60};
  // How long the new version may take to start before the previous one is swapped back.
  std::chrono::seconds health_wait{30};
  // How long a transfer may make no progress before it is cut.
  std::chrono::seconds stall_limit{20};
};

struct DevSettings {
  std::optional<std::string> endpoint;  // set and not empty
  std::optional<std::string> ca_file;
  UpdateTiming timing;  // the defaults unless a well-formed VANTOREL_UPDATE_TIMING replaces them
};

// Reads them from the environment when `honoured` (a build made for tests); otherwise returns the
// defaults, and logs once when any of them was set.
[[nodiscard]] DevSettings read_dev_settings(bool honoured);

}  // namespace desktop::update
