// What the install steps ask of the operating system, in one seam with a variant per platform.
//
// The macOS variant runs exactly the system's own programs (/usr/bin/plutil, /usr/bin/ditto,
// /usr/bin/open, /bin/sh, /usr/bin/hdiutil, /usr/bin/sw_vers), with every absolute path under a
// root that is "/" in the product and a folder of stand-in programs in tests. The Linux variant
// reads Info.plist itself, copies with `cp -a`, relaunches the installed executable, shows files
// through the desktop's file manager, and has neither disk images nor an approval pane.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "install/bundle_layout.hpp"
#include "vcam/expected.hpp"

namespace desktop::install {

class System {
 public:
  virtual ~System() = default;

  // The folder the app installs itself into ("/Applications"; "~/Applications" on Linux).
  [[nodiscard]] virtual std::filesystem::path install_folder() const = 0;
  // The running executable; nullopt when it cannot be determined.
  [[nodiscard]] virtual std::optional<std::filesystem::path> executable() const = 0;

  // CFBundleShortVersionString of the bundle's Contents/Info.plist as text; nullopt when it cannot
  // be read.
  [[nodiscard]] virtual std::optional<std::string> bundle_version_text(
      const std::filesystem::path& bundle) const = 0;
  // Copies the bundle `from` to `to` (which does not exist yet) and waits for the copy.
  [[nodiscard]] virtual vcam::Expected<> copy_bundle(const std::filesystem::path& from,
                                                     const std::filesystem::path& to) const = 0;
  // Starts, without waiting, the delayed start of the installed bundle `installed`; `running` is
  // the bundle this process runs from. A failure to start it is ignored.
  virtual void relaunch(const std::filesystem::path& installed,
                        const std::filesystem::path& running) const = 0;
  // Shows the bundle selected in the file manager, then the install folder. Failures are ignored.
  virtual void show_in_file_manager(const std::filesystem::path& bundle) const = 0;

  // The operating system's version text for the approval pane; nullopt where there is none.
  [[nodiscard]] virtual std::optional<std::string> os_version_text() const = 0;
  // Opens a system settings address with the default opener. Failures are ignored.
  virtual void open_settings(const std::string& url) const = 0;
};

// The one-line script that waits until the process `pid` (the running copy) has ended, however
// long that takes (it may be asking the user whether to end a session, who may cancel), opens
// `installed` as a new instance and, for a running bundle below `<root>/Volumes`, detaches that
// volume two seconds later. Paths are single-quoted with every single quote escaped, so the shell
// takes them literally. The installed copy must not start while the old one still runs: it would
// find it answering, bring it forward and end, and nothing would run once the old one quits. Where
// /proc tells a process's start time, a process that takes the id over later is not waited for;
// elsewhere `kill -0` asks whether the id is in use.
[[nodiscard]] std::string macos_relaunch_script(const std::filesystem::path& root,
                                                const std::filesystem::path& installed,
                                                const std::filesystem::path& running, pid_t pid);

// The Linux counterpart: waits for `pid` to end, then starts the installed bundle's executable.
[[nodiscard]] std::string linux_relaunch_script(const std::filesystem::path& installed, pid_t pid);

// `text` as one single-quoted shell word.
[[nodiscard]] std::string shell_quote(const std::string& text);

// The Linux install folder for a home folder: `setting` with a leading "~" replaced by `home`.
[[nodiscard]] std::filesystem::path expand_home(std::string_view setting,
                                                const std::filesystem::path& home);

// The running executable as the kernel reports it (/proc/self/exe); nullopt when unreadable.
[[nodiscard]] std::optional<std::filesystem::path> own_executable();

// `root` is "/" in the product. `executable` replaces the running executable (tests).
[[nodiscard]] std::unique_ptr<System> macos_system(
    std::filesystem::path root, std::optional<std::filesystem::path> executable = std::nullopt);
// `install_folder` as the build setting gives it, after `expand_home`.
[[nodiscard]] std::unique_ptr<System> linux_system(
    std::filesystem::path install_folder,
    std::optional<std::filesystem::path> executable = std::nullopt);

// Reads CFBundleShortVersionString from an Info.plist file with an XML reader: the string value
// that follows that key in the top-level dictionary.
[[nodiscard]] std::optional<std::string> read_plist_version(const std::filesystem::path& plist);
// The same over the file's text.
[[nodiscard]] std::optional<std::string> plist_version(std::string_view text);

}  // namespace desktop::install
