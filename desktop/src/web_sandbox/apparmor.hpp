// The web view's sandbox back, where AppArmor is what refuses it: a profile that grants user
// namespaces to the app's own program, installed with an administrator's approval.
//
// Ubuntu 24.04 and later (`kernel.apparmor_restrict_unprivileged_userns=1`) let only programs
// whose AppArmor profile says `userns,` make user namespaces. The profile offered here names the
// installed program by its full path, is otherwise unconfined (it takes nothing away), and lies in
// `/etc/apparmor.d/io.vantorel.desktop-<uid>`, one per user, as AppArmor's own packages keep
// theirs.
//
// The trade-off, stated in the README: the program lies in the user's own folder, so any program
// of that user could put a binary at that path and get user namespaces too. The grant undoes the
// restriction for that one user, no more. A root-owned copy would avoid it, but then every update
// (signed, installed by the user's own copy) would need an administrator as well.
//
// An update swaps the bundle in place, so the path and the grant stay. A bundle moved elsewhere is
// a program the profile does not name: the probe fails again and the notice asks again.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "vcam/expected.hpp"
#include "vcam/process/programs.hpp"

namespace desktop::web_sandbox {

struct AppArmor {
  bool up = false;                // AppArmor is enabled and its file system is there
  bool restricts_userns = false;  // kernel.apparmor_restrict_unprivileged_userns = 1
};

// Read from the kernel's files below `root` ("/" on a real system).
[[nodiscard]] AppArmor read_apparmor(const std::filesystem::path& root = "/");

// "io.vantorel.desktop-1000"
[[nodiscard]] std::string profile_name(uid_t uid);
[[nodiscard]] std::filesystem::path profile_path(uid_t uid,
                                                 const std::filesystem::path& root = "/");

// The profile for `program` (an absolute path of plain characters: letters, digits, and
// `/ . _ - + @ ~ ,` and spaces; anything else, which a profile would read as a pattern, is
// refused).
[[nodiscard]] vcam::Expected<std::string> profile_text(const std::filesystem::path& program,
                                                       uid_t uid);

// Whether the profile installed at `path` names `program`.
[[nodiscard]] bool profile_names(const std::filesystem::path& path,
                                 const std::filesystem::path& program);

// The privileged step, through polkit: `pkexec /bin/sh -c SCRIPT sh NAME TEXT`, which writes the
// profile and loads it (and removes it again when the parser refuses it). The name and the text
// are arguments, never part of the script.
[[nodiscard]] vcam::process::Argv install_command(uid_t uid, const std::string& text);

// What an administrator runs by hand where there is no polkit prompt.
[[nodiscard]] std::string manual_commands(const std::filesystem::path& program, uid_t uid);
// How to take the grant back.
[[nodiscard]] std::string undo_commands(uid_t uid);

// Whether a polkit authentication agent of this user runs (one of the known programs, found by
// name among this user's processes below `proc`). Without one, pkexec cannot ask in a desktop.
[[nodiscard]] bool polkit_agent_running(uid_t uid, const std::filesystem::path& proc = "/proc");

// The `pkexec` program on PATH, or an empty path.
[[nodiscard]] std::filesystem::path find_pkexec();

}  // namespace desktop::web_sandbox
