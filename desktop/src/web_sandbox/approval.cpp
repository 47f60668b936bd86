/*
 * Turns the facts in a Host into what the user is told and, on request, into an installed profile.
 * observe gathers the facts once; notice_for and allow_sandbox_main then both use approval_helps
 * to decide whether a profile is the cure. approve does the privileged step and translates the
 * wait status of pkexec into a message. The start record is cleared both by a successful approval
 * and at the beginning of allow_sandbox_main, so that an earlier failed start does not hold the
 * sandbox back.
 */
#include "web_sandbox/approval.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <ostream>

namespace desktop::web_sandbox {

namespace fs = std::filesystem;

namespace {

constexpr char WHAT_IT_MEANS[] =
    "Vantorel works as before, but a fault in the web engine would no longer be kept away from "
    "your files, so the window opens only secure (https) addresses and this computer's own.";

constexpr char NAMESPACES_OFF[] =
    "This system turns user namespaces off for everyone. An administrator can turn them on "
    "(sysctl user.max_user_namespaces, and kernel.unprivileged_userns_clone where it exists); "
    "Vantorel then uses its sandbox again at its next start.";

}  // namespace

Host observe(const fs::path& program, const fs::path& record) {
  Host host;
  host.program = program;
  host.uid = ::getuid();
  host.apparmor = read_apparmor();
  host.pkexec = find_pkexec();
  host.agent = polkit_agent_running(host.uid);
  host.terminal = ::isatty(STDIN_FILENO) == 1;
  const auto installed = profile_path(host.uid);
  // Both tests are needed: profile_names is also false when there is no file, and a user who never
  // approved anything would then be told that Vantorel has moved.
  host.approved_elsewhere = fs::exists(installed) && !profile_names(installed, program);
  host.record = record;
  return host;
}

// A profile only lifts AppArmor's limit on user namespaces. It cannot help where that limit is
// off, nor for a reason such as LastStartDied, which has another cause.
bool approval_helps(const Host& host, Reason reason) {
  return host.apparmor.up && host.apparmor.restricts_userns &&
         (reason == Reason::NamespaceRefused || reason == Reason::NoPrivilegeInside);
}

bool can_ask_in_desktop(const Host& host) {
  // A terminal does not count here, since the notice's button has none to ask in;
  // allow_sandbox_main tests for one itself.
  return !host.pkexec.empty() && host.agent;
}

Notice notice_for(const Host& host, Reason reason) {
  Notice notice{.title = "Vantorel runs without its web sandbox"};
  notice.text = "The web view runs without its sandbox: " + reason_text(reason) + ".\n\n" +
                WHAT_IT_MEANS + "\n\n";
  // The order of the branches matters: the two namespace reasons come up again below, and reach
  // that branch only when AppArmor is not what refuses. With restricts_userns false,
  // NamespaceRefused gets the advice about system settings and no button.
  if (approval_helps(host, reason)) {
    if (host.approved_elsewhere) {
      notice.text +=
          "Vantorel has moved since its sandbox was approved, so it must be approved "
          "again. ";
    }
    if (can_ask_in_desktop(host)) {
      notice.text +=
          "AppArmor allows user namespaces only to programs it has a profile for. To restore the "
          "sandbox, allow it with an administrator's password: this installs a profile that lets "
          "Vantorel, where it is installed now, use them. It takes effect at Vantorel's next "
          "start.";
      // Set in this branch alone, so the button appears only where pkexec and an agent were both
      // found.
      notice.offer_approval = true;
    } else {
      notice.text +=
          "AppArmor allows user namespaces only to programs it has a profile for. To restore the "
          "sandbox, an administrator can install Vantorel's profile:\n\n" +
          manual_commands(host.program, host.uid) + "\n\nThen start Vantorel again.";
    }
  } else if (reason == Reason::NamespaceRefused || reason == Reason::NoPrivilegeInside) {
    notice.text += NAMESPACES_OFF;
  } else if (reason == Reason::LastStartDied) {
    notice.text +=
        "Vantorel tries its sandbox again after its next update, or at the next start after you "
        "run it once with --allow-sandbox.";
  } else {
    notice.text += "Vantorel checks again at its next start.";
  }
  return notice;
}

Approval approve(const Host& host) {
  if (host.pkexec.empty()) {
    return {false,
            "There is no pkexec on this system to ask for an administrator's approval. An "
            "administrator can run:\n" +
                manual_commands(host.program, host.uid)};
  }
  // Built before pkexec starts, so a path that no profile can name is reported without first
  // asking for a password.
  auto text = profile_text(host.program, host.uid);
  if (!text) return {false, text.error().message};
  auto argv = install_command(host.uid, *text);
  // Replaces the bare name from install_command with the path stored in the Host, so the program
  // that runs is the one the check above was about.
  argv.front() = host.pkexec.string();
  const auto waited = vcam::process::run_and_wait(argv);
  if (!waited) return {false, "could not start pkexec: " + waited.error().message};
  // This is a wait status, not an exit code: an exit with 1 is stored as 256 on Linux. It has to
  // go through the W macros before it is compared.
  const int status = *waited;
  // The result of clearing the record is dropped on purpose: the profile is installed by now, and
  // the approval stands either way.
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    (void)write_record(host.record, std::nullopt);
    return {true,
            "Approved: Vantorel uses its web sandbox from its next start. To take it back, "
            "an administrator runs:\n" +
                undo_commands(host.uid)};
  }
  // pkexec's own statuses: 126, the user dismissed the prompt or was refused; 127, no agent or no
  // authorization.
  if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)) {
    return {false, "The approval was not given; nothing was changed."};
  }
  // Reached by the script's own failures, such as 1 when the parser refuses the profile, and by an
  // end through a signal.
  return {false, "Installing the sandbox's profile failed (" +
                     vcam::process::describe_wait_status(status) + "); nothing was changed."};
}

// Returns 0 when the sandbox already works or the approval was given, and 1 in every other case.
int allow_sandbox_main(const Host& host, std::ostream& out) {
  // Whatever follows, the next start tries the sandbox again.
  if (auto forgot = write_record(host.record, std::nullopt); !forgot) {
    out << forgot.error().message << "\n";
    return 1;
  }
  // Tries the real thing before asking for anything, so nobody is asked for a password where the
  // sandbox already works.
  const auto probed = host.probe();
  if (probed.outcome == Probe::Available) {
    out << "The web view can use its sandbox here: Vantorel uses it at its next start.\n";
    return 0;
  }
  const auto reason = probed.outcome == Probe::NamespaceRefused ? Reason::NamespaceRefused
                                                                : Reason::NoPrivilegeInside;
  if (!approval_helps(host, reason)) {
    out << "The web view cannot use its sandbox here: " << probed.detail << ".\n"
        << NAMESPACES_OFF << "\n";
    return 1;
  }
  // An agent or a terminal is enough beside pkexec. A remote shell without an agent goes on,
  // because pkexec can ask in the terminal; a background job with neither gets the commands to run
  // by hand.
  if (host.pkexec.empty() || (!host.agent && !host.terminal)) {
    out << "There is no way to ask for an administrator's approval here (pkexec with a polkit "
           "agent). An administrator can run:\n"
        << manual_commands(host.program, host.uid) << "\n";
    return 1;
  }
  out << "Asking for an administrator's approval to install Vantorel's AppArmor profile ("
      << profile_path(host.uid).string() << ")…\n";
  // approve blocks until the prompt is answered, so the line has to be out before it starts.
  out.flush();
  const auto approval = approve(host);
  out << approval.message << "\n";
  return approval.approved ? 0 : 1;
}

}  // namespace desktop::web_sandbox
