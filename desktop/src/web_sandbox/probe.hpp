// Whether the web engine's sandbox can be had here, asked before the engine starts.
//
// The engine's browser process puts its zygote and renderers into a new user namespace and then
// uses a privilege inside it (it changes root into an empty folder). Where the system refuses
// either step (Ubuntu 24.04 and its derivatives refuse unprivileged user namespaces to programs
// AppArmor has no profile for, some kernels turn them off), the engine ends the whole process with
// a failed check before any window appears. The engine cannot be asked beforehand, and its
// switches are fixed once the first profile exists, so a short-lived child does the same steps
// first: a new user namespace, its id maps, new pid and network namespaces inside it, and a change
// of root.
//
// The child is made with fork and does only system calls until it ends, so the probe may run in
// a process that has threads already. It costs one fork and a few system calls: 2.3 ms of the
// release build's start (median of 7 starts as a normal user; the app logs each start's figure).
#pragma once

#include <chrono>
#include <string>

namespace desktop::web_sandbox {

enum class Probe {
  Available,          // every step the zygote takes worked
  NamespaceRefused,   // no user namespace is made (EACCES, EPERM, ENOSPC, …)
  NoPrivilegeInside,  // the namespace is made, but nothing privileged works inside it
  Failed,             // the check itself could not run or did not end in time
};

struct ProbeResult {
  Probe outcome = Probe::Failed;
  std::string detail;  // the step that failed and its error ("unshare: Permission denied")
  std::chrono::microseconds took{0};
};

// Bounded by `limit`: a child that does not end by then is killed and the result is `Failed`.
[[nodiscard]] ProbeResult probe_user_namespace(
    std::chrono::milliseconds limit = std::chrono::seconds(2));

}  // namespace desktop::web_sandbox
