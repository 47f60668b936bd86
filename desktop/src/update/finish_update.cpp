#include "update/finish_update.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>
#include <system_error>
#include <thread>

#include "app/log_targets.hpp"
#include "install/bundle_layout.hpp"
#include "update/installer.hpp"
#include "update/semver.hpp"
#include "update/update_record.hpp"
#include "vcam/log/log.hpp"
#include "vcam/process/programs.hpp"

namespace desktop::update {
namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

auto log() {
  return vcam::log::get(log_target::UPDATER);
}

// A process that has ended (a zombie waiting for its parent counts as ended).
bool has_ended(pid_t pid) {
  if (kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text{std::istreambuf_iterator<char>(stat), {}};
  const auto close_paren = text.rfind(')');
  return close_paren != std::string::npos && close_paren + 2 < text.size() &&
         text[close_paren + 2] == 'Z';
}

// Starts the program in a session of its own (it outlives this helper); its pid.
std::optional<pid_t> start_program(const fs::path& program) {
  auto pid = vcam::process::start_child({program.string()});
  if (!pid) return std::nullopt;
  return *pid;
}

// Ends the program's session: a polite request first, then SIGKILL.
void stop_program(pid_t pid) {
  kill(-pid, SIGTERM);
  for (auto waited = 0ms; waited < 5s; waited += 100ms) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(100ms);
  }
  kill(-pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// Whether a program ended the way programs are ended from outside, not by a fault of its own: it
// exited with 0, or was ended by a signal that stops a session (logout, shutdown, the terminal
// closing, a kill).
bool stopped_from_outside(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status) == 0;
  if (!WIFSIGNALED(status)) return false;
  const int signal = WTERMSIG(status);
  return signal == SIGTERM || signal == SIGHUP || signal == SIGINT || signal == SIGKILL;
}

// The update confirmed itself: the record and the previous bundle are gone.
bool confirmed(const fs::path& install_folder) {
  std::error_code error;
  return !fs::exists(fs::symlink_status(install_folder / STATE_FILE, error)) &&
         !fs::exists(fs::symlink_status(install::previous_bundle_in(install_folder), error));
}

// Swaps the previous bundle back in and removes the one that failed.
void roll_back(const FinishPlan& plan, const std::string& reason) {
  const auto& folder = plan.install_folder;
  const auto installed = folder / install::BUNDLE_NAME;
  const auto failed = folder / (std::string(".") + install::BUNDLE_NAME + ".failed");
  std::error_code error;
  fs::remove_all(failed, error);
  if (auto swapped = swap_in(install::previous_bundle_in(folder), installed, failed); !swapped) {
    log()->error("update {} could not be rolled back: {}", plan.version, swapped.error().message);
    return;
  }
  fs::remove_all(failed, error);
  if (auto recorded = record_failed_version(folder, plan.version); !recorded) {
    log()->warn("{}", recorded.error().message);
  }
  log()->warn("update {} rolled back: {}: {}", plan.version, HEALTH_CHECK_FAILED, reason);
}

}  // namespace

bool finish_update(const FinishPlan& plan) {
  const auto& folder = plan.install_folder;
  const auto waited_out = [](auto& waited, auto limit) {
    std::this_thread::sleep_for(100ms);
    waited += 100ms;
    return waited >= limit;
  };
  auto waited = 0ms;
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
        const auto how = vcam::process::describe_wait_status(status);
        if (stopped_from_outside(status)) {
          // Most likely the session is ending (the restart waited for it to, and users end one by
          // logging out): the new version had no chance to start, which says nothing of it. It
          // stays installed and confirms itself at its next start; nothing is started into the
          // ending session.
          log()->info(
              "update {} was stopped before it had started ({}); it stays for the next start",
              plan.version, how);
          return false;
        }
        reason = "it ended before it had started (" + how + ")";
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
          if (start_program(install::program_in(installed))) return true;
        }
        break;
      }
    }
  }
  roll_back(plan, reason);
  if (!start_program(install::program_in(installed))) {
    log()->error("the previous version could not be started again");
  }
  return false;
}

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
    return error == std::errc() && end == text.data() + text.size() && out > 0;
  };
  long long pid = 0, exit_ms = 0, health_ms = 0;
  if (!number(argv[4], pid) || !number(argv[5], exit_ms) || !number(argv[6], health_ms)) return 2;
  FinishPlan plan{fs::path(argv[2]), argv[3], static_cast<pid_t>(pid),
                  std::chrono::milliseconds(exit_ms), std::chrono::milliseconds(health_ms)};
  if (!plan.install_folder.is_absolute() || !parse_semver(plan.version)) return 2;
  return finish_update(plan) ? 0 : 1;
}

}  // namespace desktop::update
