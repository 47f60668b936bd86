/*
 * Carries an update across the restart and undoes it when the new version does not come up. Two
 * processes cooperate here through files in the install folder alone. finish_update, in the
 * helper, waits for the old process, starts the installed bundle and polls; settle_update, called
 * with the version that is running, removes the previous bundle and then the record, which is the
 * sign finish_update waits for. If the sign does not come, roll_back swaps the bundles again and
 * records the version as failed.
 */
#include "update/recovery.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <system_error>
#include <thread>

#include "app/log_targets.hpp"
#include "install/programs.hpp"
#include "install/system.hpp"
#include "update/installer.hpp"
#include "vcam/log/log.hpp"

namespace desktop::update {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

auto log() {
  return vcam::log::get(log_target::UPDATER);
}

// Only the first line counts: "version=1.4.0" gives "1.4.0". A missing file and a line without the
// prefix both give nothing, so callers cannot tell them apart.
std::optional<std::string> recorded_version(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (!line.starts_with("version=")) return std::nullopt;
  return line.substr(8);
}

// Writes "version=<v>" to `file` and flushes it to disk (through a temporary beside it).
vcam::Expected<> record_version(const fs::path& file, const std::string& version) {
  // The rename replaces the old file in one step, so a reader finds the old record or the full new
  // one, not half a line. The fsync comes first so that the new name does not point at data still
  // unwritten. A leftover temporary from an earlier run is truncated and reused.
  const auto temporary = fs::path(file.string() + ".new");
  const std::string text = "version=" + version + "\n";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return vcam::fail("could not write " + file.filename().string());
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  std::error_code error;
  if (written) fs::rename(temporary, file, error);
  // A short write counts as failure. The temporary is removed and the record that was there before
  // stays as it was.
  if (!written || error) {
    fs::remove(temporary, error);
    return vcam::fail("could not write " + file.filename().string());
  }
  return {};
}

// A process that has ended (a zombie waiting for its parent counts as ended).
bool has_ended(pid_t pid) {
  // Signal 0 only asks whether the process exists. An error other than ESRCH, such as a lack of
  // permission, means it does, so it has not ended.
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(stat), {}};
  // The program name in this file stands in parentheses and may itself contain ")", so the last
  // one is searched for. The state letter follows after one space: in "71 (a) b) Z 1" that is the
  // "Z".
  const auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() &&
         text[close_paren + 2] == 'Z';
}

// Starts the program in a session of its own (it outlives this helper); its pid.
std::optional<pid_t> start_program(const fs::path& program) {
  auto pid = install::start_child({program.string()});
  if (!pid) return std::nullopt;
  return *pid;
}

// Ends the program's session: a polite request first, then SIGKILL.
void stop_program(pid_t pid) {
  // The negative pid addresses the whole process group, which works because the child leads its
  // own. It gets about 5 s, 50 polls of 100 ms, before SIGKILL; waitpid also reaps it, so no
  // zombie stays behind.
  kill(-pid, SIGTERM);
  for (auto waited = 0ms; waited < 5s; waited += 100ms) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// The update confirmed itself: the record and the previous bundle are gone.
bool confirmed(const fs::path& install_folder) {
  std::error_code error;
  // Both must be gone. settle_update also drops a record that names another version, and leaves
  // the previous bundle in place then, so a missing record alone is no confirmation.
  return !fs::exists(fs::symlink_status(install_folder / STATE_FILE, error)) &&
         !fs::exists(fs::symlink_status(install::previous_bundle_in(install_folder), error));
}

// Swaps the previous bundle back in and removes the one that failed.
void roll_back(const FinishPlan& plan, const std::string& reason) {
  const auto& folder = plan.install_folder;
  const auto installed = folder / install::BUNDLE_NAME;
  const auto failed = folder / (std::string(".") + install::BUNDLE_NAME + ".failed");
  std::error_code error;
  // A bundle left from an earlier rollback would be in the way of the one about to be moved there.
  fs::remove_all(failed, error);
  if (auto swapped = swap_in(install::previous_bundle_in(folder), installed, failed); !swapped) {
    // When the swap fails nothing else is touched: the version is not recorded as failed and the
    // update record stays.
    log()->error("update {} could not be rolled back: {}", plan.version, swapped.error().message);
    return;
  }
  fs::remove_all(failed, error);
  // Written before the update record goes. If the helper stops between the two, the previous
  // version finds a record for another version at its next start and drops it.
  if (auto recorded = record_version(folder / FAILED_FILE, plan.version); !recorded) {
    log()->warn("{}", recorded.error().message);
  }
  fs::remove(folder / STATE_FILE, error);
  log()->warn("update {} rolled back: {}: {}", plan.version, HEALTH_CHECK_FAILED, reason);
}

}  // namespace

// This has to succeed before the new version is started: without the record settle_update leaves
// the previous bundle alone, and finish_update then never sees a confirmation.
vcam::Expected<> write_update_state(const fs::path& install_folder, const SemVer& version) {
  if (!record_version(install_folder / STATE_FILE, version.to_string())) {
    return vcam::fail("InstallFailed: could not record the update");
  }
  return {};
}

// The record lasts until settle_update confirms an update, which removes it.
std::optional<std::string> failed_version(const fs::path& install_folder) {
  return recorded_version(install_folder / FAILED_FILE);
}

void record_refused_version(const fs::path& install_folder, const std::string& version) {
  // A failure is only logged, so a caller cannot rely on the record being there.
  if (!record_version(install_folder / REFUSED_FILE, version)) {
    log()->warn("could not record that update {} was refused", version);
  }
}

std::optional<std::string> refused_version(const fs::path& install_folder) {
  return recorded_version(install_folder / REFUSED_FILE);
}

std::string settle_update(const fs::path& install_folder, const SemVer& running) {
  std::error_code error;
  std::string done;
  auto note = [&done](const std::string& what) { done += (done.empty() ? "" : "; ") + what; };

  for (const auto& entry : fs::directory_iterator(install_folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".vantorel-update-")) {
      std::error_code ignored;
      // Never through a link: what it points at is not ours to change.
      if (!entry.is_symlink(ignored)) {
        // Bits are added so that the folder can be emptied even if it was left without write or
        // search permission.
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
      fs::remove_all(entry.path(), ignored);
      note("removed the unfinished download " + name);
    }
  }

  const auto installed = install_folder / install::BUNDLE_NAME;
  const auto previous = install::previous_bundle_in(install_folder);
  const bool has_previous = fs::exists(fs::symlink_status(previous, error));
  // Only the previous bundle is there, so it takes the installed place again. The return keeps the
  // record from being compared with the running version afterwards.
  if (!fs::exists(fs::symlink_status(installed, error)) && has_previous) {
    fs::rename(previous, installed, error);
    if (!error) note("restored the previous bundle");
    fs::remove(install_folder / STATE_FILE, error);  // that update did not happen
    return done;
  }

  const auto state_path = install_folder / STATE_FILE;
  std::ifstream in(state_path);
  // No record is the ordinary start with no update pending; a previous bundle, if there is one, is
  // left alone.
  if (!in) return done;
  const std::string state{std::istreambuf_iterator<char>(in), {}};
  in.close();
  const auto line = state.substr(0, state.find('\n'));
  const bool ours = line == "version=" + running.to_string();
  if (ours) {
    // The order matters: the record goes last, below. If the process stops in between, the next
    // start still finds the record and finishes the clean-up.
    fs::remove_all(previous, error);
    fs::remove(install_folder / FAILED_FILE, error);
    note("update " + running.to_string() + " confirmed");
  } else {
    // With a record of "version=1.4.0" while 1.3.0 runs, the note says that the record for 1.4.0
    // was dropped. The previous bundle and the failed version's record are kept.
    note("update record for " + (line.starts_with("version=") ? line.substr(8) : line) +
         " dropped; running " + running.to_string());
  }
  fs::remove(state_path, error);
  return done;
}

bool finish_update(const FinishPlan& plan) {
  const auto& folder = plan.install_folder;
  // Counts only the time slept, in steps of 100 ms, so limits round up: 250 ms is reached after
  // the third sleep, at 300 ms.
  const auto waited_out = [](auto& waited, auto limit) {
    std::this_thread::sleep_for(100ms);
    waited += 100ms;
    return waited >= limit;
  };
  auto waited = 0ms;
  // Polled because waitpid works only for a process's own children, and the old version is not one
  // of this helper's.
  while (!has_ended(plan.old_pid)) {
    if (waited_out(waited, plan.exit_wait)) {
      // The old version still runs (from the previous bundle): it keeps running, as it was.
      roll_back(plan, "the running version did not quit");
      return false;
    }
  }

  const auto installed = folder / install::BUNDLE_NAME;
  const auto started = start_program(install::program_in(installed));
  std::string reason;
  if (!started) {
    reason = "it could not be started";
  } else {
    waited = 0ms;
    for (;;) {
      if (confirmed(folder)) {
        log()->info("update {} started", plan.version);
        return true;
      }
      int status = 0;
      if (waitpid(*started, &status, WNOHANG) == *started) {
        reason = "it ended before it had started (" + install::describe_wait_status(status) + ")";
        break;
      }
      if (!fs::exists(folder / STATE_FILE)) {
        reason = "it did not confirm the update";
        stop_program(*started);
        break;
      }
      if (waited_out(waited, plan.health_wait)) {
        reason = "it had not started after " +
                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(waited).count()) +
                 " s";
        stop_program(*started);
        if (confirmed(folder)) {  // it confirmed while it was being stopped
          // Once confirmed, the previous bundle is gone and there is nothing to swap back, so the
          // version just stopped is started again.
          if (start_program(install::program_in(installed))) return true;
        }
        break;
      }
    }
  }
  roll_back(plan, reason);
  // The path is the same as before; after a completed roll_back it holds the previous bundle.
  if (!start_program(install::program_in(installed))) {
    log()->error("the previous version could not be started again");
  }
  return false;
}

// The order is a contract with finish_update_main, which reads these seven by position. Waits
// travel as whole milliseconds, so the default of 30 s is sent as "30000".
std::vector<std::string> finish_update_argv(const fs::path& program, const FinishPlan& plan) {
  const auto ms = [](std::chrono::milliseconds d) { return std::to_string(d.count()); };
  return {program.string(),    FINISH_UPDATE_FLAG,           plan.install_folder.string(),
          plan.version,        std::to_string(plan.old_pid), ms(plan.exit_wait),
          ms(plan.health_wait)};
}

int finish_update_main(int argc, char** argv) {
  // Whatever the quitting app left open (its web engine's listening sockets among them) is not
  // ours to keep, nor the new version's to inherit.
  close_range(3, ~0U, 0);
  if (argc != 7 || std::string_view(argv[1]) != FINISH_UPDATE_FLAG) return 2;
  const auto number = [](std::string_view text, long long& out) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    // The whole text must be a number above zero: "12x", "+5" and "0" are refused. A pid of 0 must
    // not get through, since kill would take it as the helper's own process group.
    return error == std::errc() && end == text.data() + text.size() && out > 0;
  };
  long long pid = 0, exit_ms = 0, health_ms = 0;
  if (!number(argv[4], pid) || !number(argv[5], exit_ms) || !number(argv[6], health_ms)) return 2;
  FinishPlan plan{fs::path(argv[2]), argv[3], static_cast<pid_t>(pid),
                  std::chrono::milliseconds(exit_ms), std::chrono::milliseconds(health_ms)};
  // A relative folder would depend on the directory the helper happens to run in. Every refusal
  // returns 2 before any bundle or record is touched.
  if (!plan.install_folder.is_absolute() || !parse_semver(plan.version)) return 2;
  return finish_update(plan) ? 0 : 1;
}

}  // namespace desktop::update
