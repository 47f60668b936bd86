// What an update leaves in the install folder until the new version has started, and how the next
// start of the installed copy settles it:
//   .Vantorel.app.previous    the bundle the update replaced
//   .Vantorel.app.update-state    "version=<v>": the version that was swapped in
//   .Vantorel.app.update-failed   "version=<v>": a version that was swapped in, did not start and
//                                 was swapped out again (not offered again)
//   .Vantorel.app.update-refused  "version=<v>", "release=<key>": a release (its version, archive
//                                 address and signature) whose download failed its signature
//                                 check (not downloaded again)
//   .vantorel-update-XXXXXX   staging folders of an update in progress
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "update/release.hpp"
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

// Records that the download of `release` failed its signature check, and tells whether a release
// is that one: a server that keeps offering it costs no further download. The record names the
// release as described (version, archive address, signature), not only its version: a lying
// description of a version (a genuine older archive behind a newer number) must not keep the
// real release of that version away. A release of that version whose archive verifies clears the
// record.
void record_refused_release(const std::filesystem::path& install_folder, const Release& release);
[[nodiscard]] bool was_refused(const std::filesystem::path& install_folder, const Release& release);
void clear_refused_version(const std::filesystem::path& install_folder, const SemVer& version);
// The version the record names, if there is one.
[[nodiscard]] std::optional<std::string> refused_version(
    const std::filesystem::path& install_folder);

}  // namespace desktop::update
