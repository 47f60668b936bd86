// The last step of an update, run from the previous bundle's program (`--finish-update`) after
// the updated app was asked to quit: it starts the new version and swaps the previous one back
// when the new one does not start. A program of its own, apart from the app: it outlives the
// process it replaces, and waits for it and for the new one by polling.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace desktop::update {

inline constexpr char HEALTH_CHECK_FAILED[] = "UpdateFailedHealthCheck";

// The last step of an update, run from the previous bundle's program after the updated app was
// asked to quit: waits for `old_pid` to end (so its single-instance claim is free), starts the
// installed bundle and waits for it to settle the update (its start-up confirms the recorded
// version). When it fails first (a crash, an exit status other than 0), does not confirm within
// `health_wait`, or the old process does not end within `exit_wait`, the previous bundle is swapped
// back, the version is recorded as failed, the reason is logged with UpdateFailedHealthCheck, and
// the previous version is started again. A new version stopped from outside before it confirmed
// (SIGTERM, SIGHUP, SIGINT or SIGKILL, as at logout, or an exit with 0) is not judged: it stays
// installed, the record stays for its next start, and nothing is started. True when the new
// version started.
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
