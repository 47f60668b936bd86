// What the user is told when the web view runs without its sandbox, and the approval that brings
// it back (`vantorel-desktop --allow-sandbox`, or the notice's button).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <string>

#include "web_sandbox/apparmor.hpp"
#include "web_sandbox/start_record.hpp"

namespace desktop::web_sandbox {

// What the system offers; read once by `observe`, made by hand in tests.
struct Host {
  std::filesystem::path program;  // the installed app's own program
  uid_t uid = 0;
  AppArmor apparmor;
  std::filesystem::path pkexec;     // empty: none
  bool agent = false;               // a polkit agent runs for this user
  bool terminal = false;            // standard input is a terminal (pkexec can ask there)
  bool approved_elsewhere = false;  // a profile of this user names another path (a moved bundle)
  std::filesystem::path record;     // the start record
  std::function<ProbeResult()> probe = [] { return probe_user_namespace(); };
};

[[nodiscard]] Host observe(const std::filesystem::path& program,
                           const std::filesystem::path& record);

// Whether an approval is what would bring the sandbox back here, and whether it can be asked for
// in a desktop (pkexec with an agent) or from the terminal.
[[nodiscard]] bool approval_helps(const Host& host, Reason reason);
[[nodiscard]] bool can_ask_in_desktop(const Host& host);

struct Notice {
  std::string title;
  std::string text;
  bool offer_approval = false;  // shows the button that runs `approve`
};

// The notice for a start without the sandbox, with what it means and how to restore it.
[[nodiscard]] Notice notice_for(const Host& host, Reason reason);

// The privileged step: installs the profile through pkexec and waits for the answer. Blocks; not
// on the UI thread.
struct Approval {
  bool approved = false;
  std::string message;  // what the user is told, either way
};
[[nodiscard]] Approval approve(const Host& host);

// `--allow-sandbox`: forgets a failed start, then installs the profile where AppArmor is what
// refuses, or says what to do instead. Its exit status.
int allow_sandbox_main(const Host& host, std::ostream& out);

}  // namespace desktop::web_sandbox
