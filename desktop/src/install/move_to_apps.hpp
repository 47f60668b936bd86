// Makes sure the app runs from the install folder: a copy started elsewhere copies itself there
// and relaunches from there, a newer installed copy is opened instead, and a copy that cannot
// move tells the user how to do it by hand.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "install/bundle_version.hpp"
#include "install/system.hpp"

namespace desktop::install {

struct MoveOutcome {
  enum class Kind { Unchanged, Relaunching, Failed };
  Kind kind = Kind::Unchanged;
  std::string reason;  // for Failed: the error's display text
};

// True when the running executable lies anywhere below the install folder.
[[nodiscard]] bool in_applications(const System& system);

// The bundle that holds the running executable: three levels up (MacOS, Contents, the bundle),
// when all three exist and the last one's extension is exactly ".app".
[[nodiscard]] std::optional<std::filesystem::path> running_bundle(const System& system);

// The bundle's version; nullopt when it cannot be read or is not valid UTF-8 numbers.
[[nodiscard]] std::optional<BundleVersion> version_of(const System& system,
                                                      const std::filesystem::path& bundle);

// The whole decision. Blocks while the version reader and the copier run. The installed copy is
// replaced only by a complete copy: the new one is made in a hidden sibling folder and swapped in,
// and the old one is removed after that. The running copy is never changed.
[[nodiscard]] MoveOutcome ensure_in_applications(const System& system);

// The message of the manual-move dialog for `reason`.
[[nodiscard]] std::string manual_move_message(const std::string& reason);
inline constexpr char MANUAL_MOVE_TITLE[] = "Move Vantorel to Applications";

// Tells the user to move the app by hand: `show_dialog(title, message)` (which must not wait for
// the user), then the file manager with the bundle selected and the install folder. Nothing
// happens outside a bundle.
void explain_manual_move(
    const System& system, const std::string& reason,
    const std::function<void(const std::string& title, const std::string& message)>& show_dialog);

}  // namespace desktop::install
