/*
 * Takes a release from downloaded bytes to the installed place. Staging::create makes a folder,
 * the caller writes through the descriptor from create_archive, hash_archive reads the file back
 * and keeps its own descriptor, and extract unpacks from that descriptor. extract therefore needs
 * an earlier successful hash_archive, and the writing must be finished before hashing.
 * check_bundle then judges the unpacked tree and swap_in puts it in place. Failures come back as
 * text that starts with one of the codes from the header, so callers can tell a refused entry from
 * a bad bundle or a local disk error.
 */
#include "update/installer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <system_error>
#include <vector>

#include "install/bundle_swap.hpp"
#include "install/system.hpp"

namespace desktop::update {
namespace fs = std::filesystem;

namespace {

vcam::Error failure(const char* code, const std::string& text) {
  return vcam::Error{std::string(code) + ": " + text};
}

// Reads errno as it stands, so it belongs directly after the failed call, before anything else can
// change it.
std::string errno_text() {
  return std::strerror(errno);
}

// libarchive's text for its last failure; it may have none.
std::string archive_text(archive* a) {
  const char* text = archive_error_string(a);
  return text != nullptr ? text : "no reason given";
}

// Whether the relative path `name` stays inside its root (no absolute path, no "..").
bool stays_inside(const fs::path& name) {
  // Works on the text of the path alone and compares whole components: "..data/x" passes, "../x"
  // does not. An empty name is refused as well, which also covers entries without a readable name.
  if (name.empty() || name.is_absolute()) return false;
  for (const auto& part : name) {
    if (part == "..") return false;
  }
  return true;
}

// Whether a link at `entry` pointing to `target` resolves inside the top folder of `entry`.
bool link_stays_inside(const fs::path& entry, const fs::path& target) {
  // `entry` must not be empty, because its first component is read; extract has already put it
  // through stays_inside. The target is joined to the link's folder and normalised: "../b" at
  // "Vantorel.app/Contents/lib/a" gives "Vantorel.app/Contents/b" and passes, while "../../../x"
  // there gives "x", whose first component is no longer "Vantorel.app".
  if (target.empty() || target.is_absolute()) return false;
  const auto top = *entry.begin();
  const auto resolved = (entry.parent_path() / target).lexically_normal();
  return stays_inside(resolved) && !resolved.empty() && *resolved.begin() == top;
}

}  // namespace

vcam::Expected<Staging> Staging::create(const fs::path& install_folder) {
  std::error_code error;
  // An error here is not looked at: if the folder is missing, mkdtemp fails and reports it. The
  // name prefix must match the one settle_update looks for, since that is how folders left by an
  // interrupted run are found and removed.
  fs::create_directories(install_folder, error);
  std::string pattern = (install_folder / ".vantorel-update-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) {
    return std::unexpected(failure(
        INSTALL_FAILED, "no staging folder in " + install_folder.string() + ": " + errno_text()));
  }
  return Staging(fs::path(pattern));  // mkdtemp makes it 0700
}

// The source ends with an empty path and -1, so its destructor neither deletes the folder nor
// closes the descriptor that now belong to this object. The explicit clear is needed because a
// moved-from path has no guaranteed value.
Staging::Staging(Staging&& other) noexcept
    : dir_(std::move(other.dir_)), archive_fd_(std::exchange(other.archive_fd_, -1)) {
  other.dir_.clear();
}

Staging::~Staging() {
  if (archive_fd_ >= 0) close(archive_fd_);
  if (!dir_.empty()) {
    std::error_code error;
    // Entries can only be removed from a folder its owner may write and search, so those bits are
    // restored first. Errors are dropped, as a destructor has nobody to report them to.
    fs::permissions(dir_, fs::perms::owner_all, error);
    fs::remove_all(dir_, error);
  }
}

// The descriptor belongs to the caller, who has to close it; Staging keeps no copy. A second call
// on the same object fails because the file exists by then.
vcam::Expected<int> Staging::create_archive() {
  const int fd =
      open((dir_ / "archive").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(failure(INSTALL_FAILED, "staging: " + errno_text()));
  return fd;
}

vcam::Expected<Digest> Staging::hash_archive() {
  // A repeated call starts over with a new descriptor. If the open fails the member is left at -1,
  // which makes extract refuse.
  if (archive_fd_ >= 0) close(archive_fd_);
  archive_fd_ = open((dir_ / "archive").c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (archive_fd_ < 0) return std::unexpected(failure(INSTALL_FAILED, "staging: " + errno_text()));
  Hasher hasher;
  std::vector<std::uint8_t> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(archive_fd_, buffer.data(), buffer.size());
    // A read interrupted by a signal has consumed nothing, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failure(INSTALL_FAILED, "staging: " + errno_text()));
    if (n == 0) break;
    hasher.update({buffer.data(), static_cast<std::size_t>(n)});
  }
  return hasher.finish();
}

vcam::Expected<fs::path> Staging::extract() {
  // Hashing left the offset at the end of the file; without the rewind libarchive would see no
  // data at all.
  if (archive_fd_ < 0 || lseek(archive_fd_, 0, SEEK_SET) != 0) {
    return std::unexpected(failure(INSTALL_FAILED, "the verified archive is not open"));
  }
  std::error_code error;
  // Entries are written by absolute path below the staging folder's real path (no link in it, so
  // libarchive's refusal to write through links only ever meets links from the archive).
  const auto target = fs::canonical(dir_, error) / "unpacked";
  if (!error) fs::create_directory(target, error);
  if (error) return std::unexpected(failure(INSTALL_FAILED, "staging: " + error.message()));

  // The deleters free the reader on every early return below. Freeing it does not close
  // archive_fd_, which stays with Staging.
  std::unique_ptr<archive, decltype(&archive_read_free)> reader(archive_read_new(),
                                                                archive_read_free);
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  if (archive_read_open_fd(reader.get(), archive_fd_, 1 << 16) != ARCHIVE_OK) {
    return std::unexpected(
        failure(BUNDLE_INVALID, "not a gzip tar: " + archive_text(reader.get())));
  }
  // libarchive also opens uncompressed input when only gzip is enabled, so a successful open does
  // not prove compression. Whether the content is a tar shows later, when the first header is
  // read.
  if (archive_filter_code(reader.get(), 0) != ARCHIVE_FILTER_GZIP) {
    return std::unexpected(
        failure(BUNDLE_INVALID, "not a gzip tar: the archive is not compressed"));
  }
  std::unique_ptr<archive, decltype(&archive_write_free)> writer(archive_write_disk_new(),
                                                                 archive_write_free);
  // The writer adds its own checks to those below: it refuses any ".." left in a path, does not
  // write through links, and does not let a repeated name replace an earlier entry.
  archive_write_disk_set_options(
      writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                        ARCHIVE_EXTRACT_SECURE_SYMLINKS | ARCHIVE_EXTRACT_NO_OVERWRITE);
  // Absolute names in the archive are refused below, before the staging prefix is added.
  int entries = 0;
  for (;;) {
    archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    // A mere warning counts as failure too, so an archive libarchive can only partly interpret is
    // not installed.
    if (status != ARCHIVE_OK) {
      return std::unexpected(
          failure(BUNDLE_INVALID, "unreadable archive: " + archive_text(reader.get())));
    }
    const fs::path name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    const auto type = archive_entry_filetype(entry);
    // Permission bits only, without the file type. Set-user and set-group bits are refused further
    // down, and group and other write bits are cleared: 0775 lands as 0755.
    const auto mode = archive_entry_perm(entry);
    // The normalised form is tested, so "a/../../b" becomes "../b" and is refused here. "a/../b"
    // becomes "b" and passes, but the name itself is written unnormalised, and the writer then
    // refuses its "..".
    if (!stays_inside(name.lexically_normal())) {
      return std::unexpected(
          failure(EXTRACT_REJECTED, "entry outside the bundle: " + name.string()));
    }
    // libarchive marks a hard link by its link name and has no file type for it, so the type test
    // below could take one for a regular file.
    if (archive_entry_hardlink(entry) != nullptr) {
      return std::unexpected(failure(EXTRACT_REJECTED, "hard link: " + name.string()));
    }
    if (type == AE_IFLNK) {
      const char* link = archive_entry_symlink(entry);
      if (link == nullptr || !link_stays_inside(name.lexically_normal(), link)) {
        return std::unexpected(
            failure(EXTRACT_REJECTED, "link pointing outside the bundle: " + name.string()));
      }
    } else if (type != AE_IFREG && type != AE_IFDIR) {
      return std::unexpected(failure(EXTRACT_REJECTED, "special file: " + name.string()));
    }
    if ((mode & (S_ISUID | S_ISGID)) != 0) {
      return std::unexpected(
          failure(EXTRACT_REJECTED, "set-user or set-group bit: " + name.string()));
    }
    // However the release was packed, nobody but the user may write to the installed app.
    archive_entry_set_perm(entry, mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH));
    // Joining comes after the checks for a reason: with an absolute right-hand side, `target /
    // name` would drop `target` and yield the name alone.
    archive_entry_set_pathname(entry, (target / name).c_str());
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return std::unexpected(
          failure(EXTRACT_REJECTED, name.string() + ": " + archive_text(writer.get())));
    }
    // Links, folders and empty files have no data to copy. For the rest each block carries its own
    // offset, so gaps in a sparse file are kept.
    if (type == AE_IFREG && archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int r = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r != ARCHIVE_OK) {
          return std::unexpected(failure(
              BUNDLE_INVALID, name.string() + ": could not unpack: " + archive_text(reader.get())));
        }
        // A write failure is reported as an install failure, not as a bad bundle: a full disk says
        // nothing about the release.
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return std::unexpected(failure(
              INSTALL_FAILED, name.string() + ": could not write: " + archive_text(writer.get())));
        }
      }
    }
    archive_write_finish_entry(writer.get());
    ++entries;
  }
  // libarchive puts off the final modes and times of folders until the close, so the tree is
  // complete only after it succeeds.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) {
    return std::unexpected(failure(INSTALL_FAILED, archive_text(writer.get())));
  }
  if (entries == 0) return std::unexpected(failure(BUNDLE_INVALID, "the archive is empty"));
  return target;
}

vcam::Expected<fs::path> check_bundle(const fs::path& unpacked, const SemVer& version) {
  std::vector<fs::path> top;
  std::error_code error;
  // If the folder cannot be read the list stays empty and the size test refuses it. The type is
  // taken without following links, so a link named like the bundle is not accepted as one.
  for (const auto& entry : fs::directory_iterator(unpacked, error)) top.push_back(entry.path());
  if (top.size() != 1 || top[0].filename() != install::BUNDLE_NAME ||
      !fs::is_directory(fs::symlink_status(top[0]))) {
    return std::unexpected(failure(BUNDLE_INVALID, "the archive does not hold just Vantorel.app"));
  }
  const auto bundle = top[0];
  const auto executable = install::program_in(bundle);
  const auto status = fs::symlink_status(executable, error);
  if (error || !fs::is_regular_file(status) ||
      (status.permissions() & fs::perms::owner_exec) == fs::perms::none) {
    return std::unexpected(failure(BUNDLE_INVALID, "the bundle has no executable"));
  }
  auto plist = install::read_plist_version(install::info_plist_in(bundle));
  // An exact text comparison: a plist saying "1.4" does not match version 1.4.0, and a missing
  // version is refused as well.
  if (!plist || *plist != version.to_string()) {
    return std::unexpected(failure(
        BUNDLE_INVALID,
        "the bundle says version " + plist.value_or("(none)") + ", not " + version.to_string()));
  }
  return bundle;
}

// Only turns the swap's error into this module's form. roll_back calls it with the roles turned
// round: the previous bundle is `fresh`, and the failed one is moved aside to `previous`.
vcam::Expected<> swap_in(const fs::path& fresh, const fs::path& installed,
                         const fs::path& previous) {
  if (auto error = install::swap_bundle(fresh, installed, previous)) {
    return std::unexpected(failure(INSTALL_FAILED, error.message()));
  }
  return {};
}

}  // namespace desktop::update
