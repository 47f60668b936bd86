// Where things are in the app bundle, and what an update keeps beside it in the install folder:
// the one place these names are spelled.
#pragma once

#include <filesystem>
#include <string>

namespace desktop::install {

inline constexpr char BUNDLE_NAME[] = "Vantorel.app";

// The bundle's program, `Contents/MacOS/vantorel-desktop`.
inline std::filesystem::path program_in(const std::filesystem::path& bundle) {
  return bundle / "Contents/MacOS/vantorel-desktop";
}

// The bundle's `Contents/Info.plist`.
inline std::filesystem::path info_plist_in(const std::filesystem::path& bundle) {
  return bundle / "Contents/Info.plist";
}

// The bundle an update replaced, kept until the new version has started: `.Vantorel.app.previous`.
inline std::filesystem::path previous_bundle_in(const std::filesystem::path& install_folder) {
  return install_folder / (std::string(".") + BUNDLE_NAME + ".previous");
}

}  // namespace desktop::install
