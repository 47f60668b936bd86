// Which folder keeps the user's locks, sockets and logs: the runtime folder only when nobody else
// can reach into it, else a private folder in the cache folder, never the shared temporary folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vantorel/camera_contract.hpp>
#include <vantorel/own_pipewire.hpp>
#include <vantorel/user_dirs.hpp>

namespace {

namespace fs = std::filesystem;

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // Copies the old value before setenv, because the pointer from getenv may no longer hold it
  // afterwards. The name is kept only as a pointer, so it must outlive the object; the tests here
  // pass string literals.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* was = std::getenv(name)) was_ = was;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (was_) {
      setenv(name_, was_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty means the variable was unset, which differs from set to an empty string; the destructor
  // needs this to choose between unsetenv and setenv.
  std::optional<std::string> was_;
};

fs::path temp_dir() {
  std::string pattern = (fs::temp_directory_path() / "vantorel-dirs-XXXXXX").string();
  // mkdtemp writes the chosen name over the six X's in place, so the pattern has to be a writable
  // buffer and is itself the result.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
  return pattern;
}

TEST(UserDirs, TheRuntimeFolderOnlyWhenPrivateElseOneInTheCacheFolder) {
  const auto root = temp_dir();
  const auto cache = root / "cache";
  const auto fallback = cache / user_dirs::FALLBACK_NAME;
  // The cache folder doesn't exist yet: the first case that falls back makes runtime_dir create it
  // and the fallback inside.
  ScopedEnv cache_env("XDG_CACHE_HOME", cache.string());

  fs::create_directories(root / "private");
  // Replacing the mode sets exactly 0700, whatever the umask left when the folder was made.
  fs::permissions(root / "private", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directories(root / "shared");
  fs::permissions(root / "shared", fs::perms::all | fs::perms::sticky_bit,
                  fs::perm_options::replace);
  fs::create_directories(root / "group");
  // Mode 0710: masked with 077 it leaves 010, so a single search bit for the group is enough to
  // reject the folder.
  fs::permissions(root / "group", fs::perms::owner_all | fs::perms::group_exec,
                  fs::perm_options::replace);
  fs::create_directories(root / "others");
  fs::permissions(root / "others", fs::perms::owner_all, fs::perm_options::replace);
  // The mode stays 0700, so only the owner check can turn this folder down.
  ASSERT_EQ(::chown((root / "others").c_str(), 65534, 65534), 0) << "the tests run as root";
  // The target would pass every check; lstat looks at the link itself, which is not a folder.
  fs::create_directory_symlink(root / "private", root / "link");

  struct Case {
    const char* name;
    std::optional<fs::path> runtime;
    fs::path chosen;
  };
  const Case cases[] = {
      {"private", root / "private", root / "private"},
      {"unset", std::nullopt, fallback},
      {"empty", fs::path(), fallback},
      {"relative", fs::path("private"), fallback},
      {"open to everyone (as /tmp)", root / "shared", fallback},
      {"open to the group", root / "group", fallback},
      {"another user's", root / "others", fallback},
      {"a link to a private folder", root / "link", fallback},
      {"missing", root / "missing", fallback},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<ScopedEnv> runtime;
    const char* was = std::getenv("XDG_RUNTIME_DIR");
    // A copy, since the loop changes the variable before line-end restoration, and the unset case
    // has no ScopedEnv to put the value back.
    const std::string saved = was ? was : "";
    if (c.runtime) {
      runtime.emplace("XDG_RUNTIME_DIR", c.runtime->string());
    } else {
      unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(user_dirs::runtime_dir(), c.chosen);
    // This calls runtime_dir a second time, so in the fallback cases mkdir finds the folder
    // already there and the privacy check alone decides.
    EXPECT_EQ(camera_contract::daemon_lock_path(), c.chosen / "io.vantorel.desktop.camera.lock");
    runtime.reset();
    if (was) setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  }
  EXPECT_EQ(fs::status(fallback).permissions(), fs::perms::owner_all);

  // A fallback that is not private itself is not used either: then there is none.
  ScopedEnv runtime("XDG_RUNTIME_DIR", (root / "shared").string());
  // XDG_RUNTIME_DIR is now the shared folder, so both candidates fail: mkdir leaves the mode of an
  // existing folder alone, and 0777 does not pass.
  fs::permissions(fallback, fs::perms::all, fs::perm_options::replace);
  EXPECT_EQ(user_dirs::runtime_dir(), std::nullopt);
  // Makes room for a link of the same name. The folder is still empty, as daemon_lock_path only
  // builds a path and creates no file.
  fs::remove(fallback);
  fs::create_directory_symlink(root / "private", fallback);
  EXPECT_EQ(user_dirs::runtime_dir(), std::nullopt);
  EXPECT_EQ(camera_contract::daemon_lock_path(), std::nullopt);
  fs::remove_all(root);
}

TEST(UserDirs, OpensOnlyARegularFileOfTheUserAndNeverThroughALink) {
  const auto root = temp_dir();
  std::ofstream(root / "file") << "x";
  std::ofstream(root / "others") << "x";
  ASSERT_EQ(::chown((root / "others").c_str(), 65534, 65534), 0);
  fs::create_symlink(root / "file", root / "link");
  // Opening a pipe for reading normally waits for a writer. O_NONBLOCK in open_own_file makes it
  // return at once, and the fstat check then rejects the pipe.
  ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
  fs::create_directory(root / "folder");

  // "new" does not exist beforehand: O_CREAT makes it, owned by the caller, so it passes the same
  // checks as "file".
  const std::pair<const char*, bool> cases[] = {{"file", true},    {"new", true},
                                                {"others", false}, {"link", false},
                                                {"fifo", false},   {"folder", false}};
  for (const auto& [name, opens] : cases) {
    SCOPED_TRACE(name);
    const int fd = user_dirs::open_own_file(root / name, O_RDONLY | O_CREAT);
    EXPECT_EQ(fd >= 0, opens);
    if (fd >= 0) {
      EXPECT_EQ(::fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
      // O_NONBLOCK is needed only while opening; it must be gone from the descriptor handed back.
      EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
      ::close(fd);
    }
  }
  fs::remove_all(root);
}

// The user's PipeWire socket is always named by absolute path (so the library never falls back to a
// system-wide one), from the same variables the library reads; with nothing to name it by, none.
TEST(OwnPipeWire, TheSocketIsTheUsersOwnNamedByItsPath) {
  struct Case {
    const char* name;
    const char* remote;       // PIPEWIRE_REMOTE, or null for unset
    const char* runtime;      // PIPEWIRE_RUNTIME_DIR
    const char* xdg_runtime;  // XDG_RUNTIME_DIR
    const char* socket;       // "" for none
  };
  for (const auto& c : {
           Case{"the usual", nullptr, nullptr, "/run/user/1000", "/run/user/1000/pipewire-0"},
           Case{"a trailing slash", nullptr, nullptr, "/run/user/1000/",
                "/run/user/1000/pipewire-0"},
           Case{"PipeWire's own folder first", nullptr, "/srv/pw", "/run/user/1000",
                "/srv/pw/pipewire-0"},
           Case{"a name in the folder", "pipewire-1", nullptr, "/run/user/1000",
                "/run/user/1000/pipewire-1"},
           Case{"an empty name", "", nullptr, "/run/user/1000", "/run/user/1000/pipewire-0"},
           Case{"a path as given", "/home/u/pw.sock", nullptr, "/run/user/1000", "/home/u/pw.sock"},
           Case{"no runtime folder", nullptr, nullptr, nullptr, ""},
           Case{"a relative runtime folder", nullptr, nullptr, "run/user", ""},
           Case{"a list of sockets", "[\"a\",\"b\"]", nullptr, "/run/user/1000", ""},
       }) {
    SCOPED_TRACE(c.name);
    // A null value has to become unsetenv, since setenv needs a real string; this keeps unset and
    // empty apart as separate cases.
    auto set = [](const char* name, const char* value) {
      if (value != nullptr) {
        setenv(name, value, 1);
      } else {
        unsetenv(name);
      }
    };
    // These serve only to save and restore: the empty values are replaced at once below, and the
    // destructors also undo what pin_remote writes, so each case starts from the original
    // environment.
    ScopedEnv keep_remote("PIPEWIRE_REMOTE", ""), keep_runtime("PIPEWIRE_RUNTIME_DIR", ""),
        keep_xdg("XDG_RUNTIME_DIR", "");
    set("PIPEWIRE_REMOTE", c.remote);
    set("PIPEWIRE_RUNTIME_DIR", c.runtime);
    set("XDG_RUNTIME_DIR", c.xdg_runtime);
    const auto own = own_pipewire::socket();
    EXPECT_EQ(own.path, c.socket);
    // Exactly one of path and error is filled, so a caller can test either.
    EXPECT_EQ(own.error.empty(), !own.path.empty());

    // Pinned at start, PIPEWIRE_REMOTE names the same socket by path; with none to name it stays
    // as the user set it, and connecting is refused with the reason.
    own_pipewire::pin_remote();
    const char* pinned = std::getenv("PIPEWIRE_REMOTE");
    // Unset and empty both make socket() use "pipewire-0", but pin_remote returns early and does
    // not write that path into the variable.
    if (c.remote == nullptr || c.remote[0] == '\0') {
      EXPECT_TRUE(pinned == nullptr || pinned[0] == '\0');
    } else if (own.path.empty()) {
      // The list starts with '[', so socket() gives no path and pin_remote leaves the variable
      // alone; asking again yields the same error.
      EXPECT_STREQ(pinned, c.remote);
      EXPECT_EQ(own_pipewire::socket().error, own.error);
    } else {
      // "pipewire-1" has become "/run/user/1000/pipewire-1", while "/home/u/pw.sock" is rewritten
      // to itself.
      EXPECT_STREQ(pinned, c.socket);
    }
  }
}

}  // namespace
