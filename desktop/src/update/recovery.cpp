#include "update/recovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "install/system.hpp"

namespace desktop::update {
namespace fs = std::filesystem;

namespace {

fs::path previous_of(const fs::path& install_folder) {
  return install_folder / (std::string(".") + install::BUNDLE_NAME + ".previous");
}

}  // namespace

vcam::Expected<> write_update_state(const fs::path& install_folder, const SemVer& version) {
  const auto path = install_folder / STATE_FILE;
  const auto temporary = install_folder / (std::string(STATE_FILE) + ".new");
  const std::string text = "version=" + version.to_string() + "\n";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return vcam::fail("InstallFailed: could not record the update");
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  std::error_code error;
  if (written) fs::rename(temporary, path, error);
  if (!written || error) {
    fs::remove(temporary, error);
    return vcam::fail("InstallFailed: could not record the update");
  }
  return {};
}

std::string settle_update(const fs::path& install_folder, const SemVer& running) {
  std::error_code error;
  std::string done;
  auto note = [&done](const std::string& what) { done += (done.empty() ? "" : "; ") + what; };

  for (const auto& entry : fs::directory_iterator(install_folder, error)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".vantorel-update-")) {
      std::error_code ignored;
      fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      fs::remove_all(entry.path(), ignored);
      note("removed the unfinished download " + name);
    }
  }

  const auto installed = install_folder / install::BUNDLE_NAME;
  const auto previous = previous_of(install_folder);
  const bool has_previous = fs::exists(fs::symlink_status(previous, error));
  if (!fs::exists(fs::symlink_status(installed, error)) && has_previous) {
    fs::rename(previous, installed, error);
    if (!error) note("restored the previous bundle");
    fs::remove(install_folder / STATE_FILE, error);  // that update did not happen
    return done;
  }

  const auto state_path = install_folder / STATE_FILE;
  std::ifstream in(state_path);
  if (!in) return done;
  const std::string state{std::istreambuf_iterator<char>(in), {}};
  in.close();
  const auto line = state.substr(0, state.find('\n'));
  const bool ours = line == "version=" + running.to_string();
  if (ours) {
    fs::remove_all(previous, error);
    note("update " + running.to_string() + " confirmed");
  } else {
    note("update record for " + (line.starts_with("version=") ? line.substr(8) : line) +
         " dropped; running " + running.to_string());
  }
  fs::remove(state_path, error);
  return done;
}

}  // namespace desktop::update
