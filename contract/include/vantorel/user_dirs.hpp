// Where this user's programs keep what no one else may touch: the single-instance lock and socket,
// the camera daemon's lock and log.
//
// That is the runtime folder when the session has one that is really private: a folder, not a
// link, owned by this user, closed to everyone else. Sessions started by `su`, `sudo -u`, a bare
// `startx` or a container often have none; then it is a folder of the same kind in the user's cache
// folder. Never the shared temporary folder, where another user could put a link, a pipe or a
// file of their own in its place.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace user_dirs {

// The name of the fallback folder inside the cache folder.
inline constexpr char FALLBACK_NAME[] = "vantorel-runtime";

// A folder (not a link) owned by this user with no access for group or others.
inline bool is_private_folder(const std::filesystem::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

inline std::optional<std::filesystem::path> cache_dir() {
  const char* cache = std::getenv("XDG_CACHE_HOME");
  if (cache != nullptr && cache[0] == '/') return std::filesystem::path(cache);
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    const passwd* entry = ::getpwuid(::geteuid());
    home = entry != nullptr ? entry->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::filesystem::path(home) / ".cache";
}

// The private folder, made if need be; nothing when neither kind is usable.
inline std::optional<std::filesystem::path> runtime_dir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && runtime[0] == '/' && is_private_folder(runtime)) return runtime;
  auto cache = cache_dir();
  if (!cache) return std::nullopt;
  std::error_code ignored;
  std::filesystem::create_directories(*cache, ignored);
  auto fallback = *cache / FALLBACK_NAME;
  ::mkdir(fallback.c_str(), 0700);
  if (is_private_folder(fallback)) return fallback;
  return std::nullopt;
}

// Opens `path` as a regular file of this user: never through a link, never waiting on a pipe.
// `flags` adds the access mode and O_CREAT; the descriptor is blocking again once open. -1 (errno
// set, ELOOP for a link, EINVAL for anything else in its place) when it is not such a file.
inline int open_own_file(const std::filesystem::path& path, int flags, mode_t mode = 0600) {
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    errno = EINVAL;
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

}  // namespace user_dirs
