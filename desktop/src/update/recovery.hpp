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

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "update/semver.hpp"
#include "vcam/expected.hpp"

namespace desktop::update {

inline constexpr char STATE_FILE[] = ".Vantorel.app.update-state";
inline constexpr char FAILED_FILE[] = ".Vantorel.app.update-failed";
inline constexpr char REFUSED_FILE[] = ".Vantorel.app.update-refused";
inline constexpr char HEALTH_CHECK_FAILED[] = "UpdateFailedHealthCheck";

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

// The version whose update did not start here, if one did not.
[[nodiscard]] std::optional<std::string> failed_version(
    const std::filesystem::path& install_folder);

// Records that the download of `version` failed its signature check, and reads the record back:
// a server that keeps offering it costs no further download.
void record_refused_version(const std::filesystem::path& install_folder,
                            const std::string& version);
[[nodiscard]] std::optional<std::string> refused_version(
    const std::filesystem::path& install_folder);

// The last step of an update, run from the previous bundle's program after the updated app was
// asked to quit: waits for `old_pid` to end (so its single-instance claim is free), starts the
// installed bundle and waits for it to settle the update (its start-up confirms the recorded
// version). When it exits first, does not confirm within `health_wait`, or the old process does
// not end within `exit_wait`, the previous bundle is swapped back, the version is recorded as
// failed, the reason is logged with UpdateFailedHealthCheck, and the previous version is started
// again. True when the new version started.
struct FinishPlan {
  std::filesystem::path install_folder;
  std::string version;  // the version that was swapped in
  pid_t old_pid = 0;
  std::chrono::milliseconds exit_wait{std::chrono::seconds(30)};
  std::chrono::milliseconds health_wait{std::chrono::seconds(30)};
};
bool finish_update(const FinishPlan& plan);

// The arguments that make the program run `finish_update` (see `finish_update_main`).
inline constexpr char FINISH_UPDATE_FLAG[] = "--finish-update";
[[nodiscard]] std::vector<std::string> finish_update_argv(const std::filesystem::path& program,
                                                          const FinishPlan& plan);
// Runs `finish_update` for the arguments `finish_update_argv` made (after the flag); the exit
// status: 0 when the new version started, 1 when it was rolled back, 2 for unusable arguments.
int finish_update_main(int argc, char** argv);

}  // namespace desktop::update
