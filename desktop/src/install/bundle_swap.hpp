// Putting a complete bundle in place of the installed one, for the move into the install folder
// and for updates alike.
#pragma once

#include <filesystem>
#include <system_error>

namespace desktop::install {

// Puts the complete bundle `fresh` in place of `installed`: in one step where the filesystem can
// exchange two names, else in two renames with the old bundle put back when the second fails. The
// old bundle ends at `previous` (which must not exist); nothing is deleted. With nothing installed,
// `fresh` is only renamed. The error of the step that failed, or none.
[[nodiscard]] std::error_code swap_bundle(const std::filesystem::path& fresh,
                                          const std::filesystem::path& installed,
                                          const std::filesystem::path& previous);

}  // namespace desktop::install
