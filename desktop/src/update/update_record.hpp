// What an update leaves in the install folder until the new version has started, and how the next
// start of the installed copy settles it:
//   .Vantorel.app.previous    the bundle the update replaced
//   .Vantorel.app.update-state    "version=<v>": the version that was swapped in
//   .Vantorel.app.update-failed   "version=<v>": a version that was swapped in, did not start and
//                                 was swapped out again (not offered again)
//   .Vantorel.app.update-refused  "version=<v>": a version whose download failed its signature
//                                 check (not downloaded again)
//   .vantorel-update-XXXXXX   staging folders of an update in progress
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/semver.hpp"
#include "vcam/expected.hpp"

namespace desktop::update {

inline constexpr char STATE_FILE[] = ".Vantorel.app.update-state";
inline constexpr char FAILED_FILE[] = ".Vantorel.app.update-failed";
inline constexpr char REFUSED_FILE[] = ".Vantorel.app.update-refused";

// Records, durably, that `version` is about to be swapped in.
vcam::Expected<> write_update_state(const std::filesystem::path& install_folder,
                                    const SemVer& version);

// Settles what an interrupted or finished update left, at the start of the installed copy whose
// version is `running`: staging folders go; a missing installed bundle is restored from the
// previous one; when the recorded version is the one running, the update is confirmed (the
// previous bundle and the record go); otherwise the record goes and the previous bundle is kept
// out of the way. Returns one line saying what it did, or nothing.
[[nodiscard]] std::string settle_update(const std::filesystem::path& install_folder,
                                        const SemVer& running);

// Records that `version` was swapped in, did not start and was swapped out again (the update record
// goes), and reads the record back: that version is not offered again.
vcam::Expected<> record_failed_version(const std::filesystem::path& install_folder,
                                       const std::string& version);
[[nodiscard]] std::optional<std::string> failed_version(
    const std::filesystem::path& install_folder);

// Records that the download of `version` failed its signature check, and reads the record back:
// a server that keeps offering it costs no further download.
void record_refused_version(const std::filesystem::path& install_folder,
                            const std::string& version);
[[nodiscard]] std::optional<std::string> refused_version(
    const std::filesystem::path& install_folder);

}  // namespace desktop::update
