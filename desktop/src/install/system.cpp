/*
 * Carries out the install steps on each platform, mostly by running system programs and turning
 * their wait status into a result. Relaunching hands a generated script to a detached shell, which
 * outlives this process, waits for it to end and then starts the installed copy; the caller
 * therefore has to quit afterwards. The bundle version comes from plutil in one variant and from
 * the XML reader here in the other. Both variants hold only paths fixed at construction.
 */
#include "install/system.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QFile>
#include <QUrl>
#include <QXmlStreamReader>
#include <system_error>

#include "vcam/process/programs.hpp"

namespace desktop::install {
namespace fs = std::filesystem;
using vcam::process::describe_wait_status;
using vcam::process::output_of;
using vcam::process::run_and_wait;
using vcam::process::start_detached;

// Nothing can be escaped inside single quotes, so each quote closes the word, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Empty text still yields a word, ''.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

std::string wait_for_exit_script(pid_t pid) {
  // `alive` reads the process's state and start time (the 20th field after the command name, which
  // may hold spaces and parentheses); a process that ended but was not waited for is not alive.
  const auto p = std::to_string(pid);
  // Cutting through the last ") " makes the state $1 and the start time $20: "7 (a) b) S 1 ..."
  // leaves "S 1 ...". The first start time is kept in b, and the loop ends once the process is
  // gone or the time differs. If the first read fails, the kill -0 loop takes over and ends at
  // once for an unused id. The text ends in "; " so that callers can append their command.
  return "alive() { read -r l < /proc/" + p +
         "/stat || return 1; set -- ${l##*\") \"}; [ \"$1\" != Z ] || return 1; "
         "eval \"t=\\${20}\"; }; "
         "if alive 2>/dev/null; then b=$t; "
         "while alive 2>/dev/null && [ \"$t\" = \"$b\" ]; do sleep 0.2; done; "
         "else while kill -0 " +
         p + " 2>/dev/null; do sleep 0.2; done; fi; ";
}

std::string macos_relaunch_script(const fs::path& root, const fs::path& installed,
                                  const fs::path& running, pid_t pid) {
  std::string script = wait_for_exit_script(pid) + shell_quote((root / "usr/bin/open").string()) +
                       " -n " + shell_quote(installed.string());
  // The volume is "/Volumes" and the first component after it.
  const fs::path volumes = root / "Volumes";
  // The comparison is by path text only. With root "/", "/Volumes/Disk/A.app" gives "Disk/A.app",
  // so "/Volumes/Disk" is detached; "/Users/a/A.app" gives "../Users/a/A.app" and nothing is. "."
  // is the Volumes folder itself, and an empty result means no relative path exists.
  auto rel = running.lexically_relative(volumes);
  if (!rel.empty() && *rel.begin() != ".." && *rel.begin() != ".") {
    script += "; sleep 2; " + shell_quote((root / "usr/bin/hdiutil").string()) + " detach -quiet " +
              shell_quote((volumes / *rel.begin()).string());
  }
  return script;
}

// With exec the app takes the shell's place, so no shell stays behind while it runs.
std::string linux_relaunch_script(const fs::path& installed, pid_t pid) {
  return wait_for_exit_script(pid) + "exec " + shell_quote(program_in(installed).string());
}

// Only "~" alone or before a slash is replaced: with home "/home/a", "~/Applications" becomes
// "/home/a/Applications", while "~b/x" stays as it is.
fs::path expand_home(std::string_view setting, const fs::path& home) {
  if (setting == "~") return home;
  if (setting.starts_with("~/")) return home / setting.substr(2);
  return fs::path(setting);
}

std::optional<fs::path> own_executable() {
  std::error_code error;
  auto path = fs::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return path;
}

namespace {

// Walks the tokens while `depth` counts the open elements: plist is 1, its dict 2, that dict's
// keys and values 3. Returns at the value after the wanted key, so nothing beyond it is read or
// checked.
std::optional<std::string> plist_version_in(QXmlStreamReader& xml) {
  // plist > dict > (key, value)*: only the top-level dictionary's own keys count.
  int depth = 0;
  bool in_top_dict = false, want_value = false;
  while (!xml.atEnd()) {
    const auto token = xml.readNext();
    if (token == QXmlStreamReader::StartElement) {
      ++depth;
      if (depth == 1 && xml.name() != QLatin1String("plist")) return std::nullopt;
      if (depth == 2) in_top_dict = xml.name() == QLatin1String("dict");
      // Deeper elements are passed over, so a key of the same name in a nested dictionary does not
      // match.
      if (depth != 3 || !in_top_dict) continue;
      if (want_value) {
        // The element after the wanted key is its value; any other type ends the search without a
        // version.
        if (xml.name() != QLatin1String("string")) return std::nullopt;
        auto text = xml.readElementText();
        // readElementText reports an error when the string holds child elements or the XML breaks
        // off inside it.
        if (xml.hasError()) return std::nullopt;
        return text.toStdString();
      }
      if (xml.name() == QLatin1String("key")) {
        // Each further key sets the flag anew, so it holds only for the element right after the
        // wanted key.
        want_value = xml.readElementText() == QLatin1String("CFBundleShortVersionString");
        --depth;  // readElementText consumed the end element
      }
    } else if (token == QXmlStreamReader::EndElement) {
      --depth;
    }
  }
  // Malformed XML also ends up here, because atEnd() turns true after a parse error.
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_plist_version(const fs::path& plist) {
  QFile file(QString::fromStdString(plist.string()));
  if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
  QXmlStreamReader xml(&file);
  return plist_version_in(xml);
}

std::optional<std::string> plist_version(std::string_view text) {
  // fromRawData does not copy, so `text` must stay valid until parsing ends; the returned string
  // owns its characters.
  const auto bytes = QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size()));
  QXmlStreamReader xml(bytes);
  return plist_version_in(xml);
}

namespace {

// Each program and folder it names is built from `root_`, so another root redirects them together.
class MacSystem final : public System {
 public:
  MacSystem(fs::path root, std::optional<fs::path> executable)
      : root_(std::move(root)), executable_(std::move(executable)) {}

  fs::path install_folder() const override { return root_ / "Applications"; }
  std::optional<fs::path> executable() const override {
    // The given path wins; otherwise the link is read anew on each call.
    return executable_ ? executable_ : own_executable();
  }

  std::optional<std::string> bundle_version_text(const fs::path& bundle) const override {
    return output_of({program("usr/bin/plutil"), "-extract", "CFBundleShortVersionString", "raw",
                      "-o", "-", info_plist_in(bundle).string()});
  }

  vcam::Expected<> copy_bundle(const fs::path& from, const fs::path& to) const override {
    auto status = run_and_wait({program("usr/bin/ditto"), from.string(), to.string()});
    if (!status) return std::unexpected(status.error());
    // A copier that started can still fail by a signal or a nonzero exit, and both become an error
    // with the status in words.
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return vcam::fail("ditto exited with " + describe_wait_status(*status));
    }
    return {};
  }

  void relaunch(const fs::path& installed, const fs::path& running) const override {
    // getpid() is taken here, in the app, because the script has to wait for this process and not
    // for its own shell.
    start_detached(
        {program("bin/sh"), "-c", macos_relaunch_script(root_, installed, running, getpid())});
  }

  void show_in_file_manager(const fs::path& bundle) const override {
    start_detached({program("usr/bin/open"), "-R", bundle.string()});
    start_detached({program("usr/bin/open"), install_folder().string()});
  }

  std::optional<std::string> os_version_text() const override {
    return output_of({program("usr/bin/sw_vers"), "-productVersion"});
  }

  void open_settings(const std::string& url) const override {
    start_detached({program("usr/bin/open"), url});
  }

 private:
  // `path` must be relative: joining an absolute path would drop `root_` and name the real
  // system's program.
  std::string program(const char* path) const { return (root_ / path).string(); }

  fs::path root_;
  std::optional<fs::path> executable_;
};

// Asks the desktop's file manager over D-Bus (org.freedesktop.FileManager1); false when no file
// manager answers.
bool ask_file_manager(const char* method, const fs::path& path) {
  auto bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return false;
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                             QStringLiteral("/org/freedesktop/FileManager1"),
                                             QStringLiteral("org.freedesktop.FileManager1"),
                                             QString::fromLatin1(method));
  // ShowItems takes a list of URIs and a startup id, which is left empty; another `method` has to
  // accept the same two arguments.
  call << QStringList{QUrl::fromLocalFile(QString::fromStdString(path.string())).toString()}
       << QString();
  // Blocks the calling thread for up to three seconds; a timeout or an error reply is not a
  // ReplyMessage and so counts as no answer.
  const auto reply = bus.call(call, QDBus::Block, 3000);
  return reply.type() == QDBusMessage::ReplyMessage;
}

class LinuxSystem final : public System {
 public:
  LinuxSystem(fs::path install_folder, std::optional<fs::path> executable)
      : install_folder_(std::move(install_folder)), executable_(std::move(executable)) {}

  fs::path install_folder() const override { return install_folder_; }
  std::optional<fs::path> executable() const override {
    return executable_ ? executable_ : own_executable();
  }

  std::optional<std::string> bundle_version_text(const fs::path& bundle) const override {
    return read_plist_version(info_plist_in(bundle));
  }

  vcam::Expected<> copy_bundle(const fs::path& from, const fs::path& to) const override {
    // `--` keeps a path that starts with a dash from being read as an option. `to` must not exist,
    // since cp would put the bundle inside an existing folder instead of making it that folder.
    auto status = run_and_wait({"/bin/cp", "-a", "--", from.string(), to.string()});
    if (!status) return std::unexpected(status.error());
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
      return vcam::fail("cp exited with " + describe_wait_status(*status));
    }
    return {};
  }

  // The running bundle is not needed here, as this variant has no volume to detach.
  void relaunch(const fs::path& installed, const fs::path&) const override {
    start_detached({"/bin/sh", "-c", linux_relaunch_script(installed, getpid())});
  }

  void show_in_file_manager(const fs::path& bundle) const override {
    if (!ask_file_manager("ShowItems", bundle)) {
      // xdg-open cannot select an item, so the fallback opens the folder that holds the bundle.
      start_detached({"xdg-open", bundle.parent_path().string()});
    }
    start_detached({"xdg-open", install_folder_.string()});
  }

  std::optional<std::string> os_version_text() const override { return std::nullopt; }
  void open_settings(const std::string&) const override {}

 private:
  fs::path install_folder_;
  std::optional<fs::path> executable_;
};

}  // namespace

std::unique_ptr<System> macos_system(fs::path root, std::optional<fs::path> executable) {
  return std::make_unique<MacSystem>(std::move(root), std::move(executable));
}

std::unique_ptr<System> linux_system(fs::path install_folder, std::optional<fs::path> executable) {
  return std::make_unique<LinuxSystem>(std::move(install_folder), std::move(executable));
}

}  // namespace desktop::install
