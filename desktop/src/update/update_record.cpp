/*
 * Keeps the updater's small text records in the install folder, which carry what happened from one
 * run of the app to the next. The record of the version being swapped in is written before the
 * swap; at the next start `settle_update` compares it with the running version and confirms or
 * drops it. The failed and refused records outlive that start, so later checks can ask about them.
 * The writers share one helper that replaces a file whole, and the version readers share one that
 * looks only at the first line.
 */
#include "update/update_record.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <system_error>

#include "app/log_targets.hpp"
#include "install/bundle_layout.hpp"
#include "vcam/log/log.hpp"

namespace desktop::update {
namespace fs = std::filesystem;

namespace {

auto log() {
  return vcam::log::get(log_target::UPDATER);
}

// Only the first line counts, so this also reads the refused record, which has a second one.
// "version=1.0.2" gives "1.0.2"; a file that cannot be opened or starts otherwise gives nothing.
std::optional<std::string> recorded_version(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  if (!line.starts_with("version=")) return std::nullopt;
  return line.substr(8);
}

// Writes "version=<v>" to `file` and flushes it to disk (through a temporary beside it). By hand,
// not with QSaveFile: that one writes through a link found at `file`, and a record replaces the
// link itself.
vcam::Expected<> record_version(const fs::path& file, const std::string& version) {
  // Beside the target, so the rename stays within one file system and replaces the record in one
  // step.
  const auto temporary = fs::path(file.string() + ".new");
  const std::string text = "version=" + version + "\n";
  const int fd =
      open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return vcam::fail("could not write " + file.filename().string());
  // A short write counts as a failure. The flush comes before the rename, so the record's name is
  // not given to a file whose contents have not reached the disk.
  const bool written =
      write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  std::error_code error;
  if (written) fs::rename(temporary, file, error);
  if (!written || error) {
    fs::remove(temporary, error);
    return vcam::fail("could not write " + file.filename().string());
  }
  return {};
}

}  // namespace

vcam::Expected<> write_update_state(const fs::path& install_folder, const SemVer& version) {
  if (!record_version(install_folder / STATE_FILE, version.to_string())) {
    return vcam::fail("InstallFailed: could not record the update");
  }
  return {};
}

// The update record goes even when the failure could not be written; the result tells only about
// the writing.
vcam::Expected<> record_failed_version(const fs::path& install_folder, const std::string& version) {
  auto recorded = record_version(install_folder / FAILED_FILE, version);
  std::error_code error;
  fs::remove(install_folder / STATE_FILE, error);
  return recorded;
}

std::optional<std::string> failed_version(const fs::path& install_folder) {
  return recorded_version(install_folder / FAILED_FILE);
}

namespace {

// The release as its description names it: a hash of its archive's address and signature.
std::string release_key(const Release& release) {
  // Repeated calls are fine: libsodium answers 1 when it is already initialised, and only a
  // negative result is a failure.
  if (sodium_init() < 0) return {};
  // The line break keeps the two parts apart: "ab" with "c" must not hash like "a" with "bc".
  const std::string described = release.url + "\n" + release.signature;
  unsigned char digest[crypto_generichash_BYTES];
  crypto_generichash(digest, sizeof digest,
                     reinterpret_cast<const unsigned char*>(described.data()), described.size(),
                     nullptr, 0);
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

}  // namespace

void record_refused_release(const fs::path& install_folder, const Release& release) {
  const auto version = release.version.to_string();
  // The version passed on carries a line break, so the file gets its second line, "release=<key>",
  // in the same single replacement.
  if (!record_version(install_folder / REFUSED_FILE,
                      version + "\nrelease=" + release_key(release))) {
    log()->warn("could not record that update {} was refused", version);
  }
}

bool was_refused(const fs::path& install_folder, const Release& release) {
  std::ifstream in(install_folder / REFUSED_FILE);
  std::string version, key;
  return std::getline(in, version) && std::getline(in, key) &&
         version == "version=" + release.version.to_string() &&
         key == "release=" + release_key(release);
}

// Compares the version alone, whatever release the record names. With no record there is nothing
// to equal, and nothing is removed.
void clear_refused_version(const fs::path& install_folder, const SemVer& version) {
  if (refused_version(install_folder) == version.to_string()) {
    std::error_code error;
    fs::remove(install_folder / REFUSED_FILE, error);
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
        fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
      }
      fs::remove_all(entry.path(), ignored);
      note("removed the unfinished download " + name);
    }
  }

  const auto installed = install_folder / install::BUNDLE_NAME;
  const auto previous = install::previous_bundle_in(install_folder);
  // The link itself is looked at, not its target, so a link that leads nowhere still counts as
  // present.
  const bool has_previous = fs::exists(fs::symlink_status(previous, error));
  // A previous bundle without an installed one means that a swap stopped between its two moves.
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
  // Without a line break `find` gives npos, and the whole text is the line.
  const auto line = state.substr(0, state.find('\n'));
  const bool ours = line == "version=" + running.to_string();
  if (ours) {
    // Only a confirmed update deletes the previous bundle: until then it is the one to go back to.
    fs::remove_all(previous, error);
    fs::remove(install_folder / FAILED_FILE, error);
    note("update " + running.to_string() + " confirmed");
  } else {
    note("update record for " + (line.starts_with("version=") ? line.substr(8) : line) +
         " dropped; running " + running.to_string());
  }
  fs::remove(state_path, error);
  return done;
}

}  // namespace desktop::update
