// The install steps: bundle versions, the move to the install folder against stand-ins of the
// system's programs, and the camera-driver step's answers.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <csignal>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>
#include <vantorel/camera_contract.hpp>

#include "install/desktop_entry.hpp"
#include "install/driver.hpp"
#include "install/move_to_apps.hpp"
#include "support/bundles.hpp"
#include "support/drive.hpp"
#include "support/process.hpp"
#include "vcam/process/programs.hpp"
#include "vcam/runtime/runtime.hpp"

namespace desktop::install {
namespace {

namespace fs = std::filesystem;

using testproc::read_file;
using vcam::process::start_detached;

using testbundle::write_file;

// Both halves are tables. The first pins which texts count as a version, the second how two
// versions compare. A text is refused as a whole: one bad component gives no version at all, never
// the numbers read up to that point.
TEST(BundleVersion, ParsesNumbersAndOrdersThemAsNumbers) {
  struct Parse {
    const char* text;
    std::optional<BundleVersion> want;
  };
  // White space around the text is dropped and a plus sign before a number is accepted, but a
  // space inside, an empty component, a minus sign or a suffix makes the version unreadable. A
  // component goes up to 4294967295; one more is refused instead of wrapping round to 0.
  const Parse parses[] = {
      {"1.4.2", BundleVersion{1, 4, 2}},
      {" 1.2\n", BundleVersion{1, 2}},
      {"+1.+0", BundleVersion{1, 0}},
      {"4294967295", BundleVersion{4294967295u}},
      {"4294967296", std::nullopt},
      {"1.2.3-beta1", std::nullopt},
      {"", std::nullopt},
      {"1..2", std::nullopt},
      {"1.", std::nullopt},
      {"-1", std::nullopt},
      {"1 .2", std::nullopt},
  };
  for (const auto& p : parses) {
    SCOPED_TRACE(p.text);
    EXPECT_EQ(parse_bundle_version(p.text), p.want);
  }
  struct Order {
    BundleVersion a, b;
    bool a_newer;
  };
  // Components are compared as numbers from the left, so 1.10.0 beats 1.9.3 because 10 is greater
  // than 9. When one version is the beginning of the other, the longer one is newer: 1.2.0 beats
  // 1.2. Equal versions are not newer, in either direction.
  const Order orders[] = {
      {{1, 10, 0}, {1, 9, 3}, true}, {{1, 9, 3}, {1, 10, 0}, false}, {{1, 2, 0}, {1, 2}, true},
      {{1, 2}, {1, 2, 0}, false},    {{1, 2, 3}, {1, 2, 3}, false},
  };
  for (const auto& o : orders) EXPECT_EQ(is_newer(o.a, o.b), o.a_newer);
  // The bad rows each break another rule of UTF-8. C0 AF would decode to 2F, which has a one-byte
  // form; ED A0 80 would be D800, the first surrogate; F4 90 80 80 would be 110000, one past the
  // last code point. E2 announces three bytes and only two are there.
  const std::pair<const char*, bool> texts[] = {
      {"1.0 \xc3\xa9", true},  {"\xf0\x9f\x98\x80", true},   // é, an emoji
      {"1.0\xff", false},      {"\xc0\xaf", false},          // a stray byte, overlong
      {"\xed\xa0\x80", false}, {"\xf4\x90\x80\x80", false},  // a surrogate, past U+10FFFF
      {"\xe2\x82", false},                                   // cut short
  };
  for (const auto& [text, valid] : texts) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

// The waiting script cuts the stat line after its last closing bracket, because a program's name
// may itself hold spaces and brackets. The first word left is then the state and the twentieth the
// start time. State Z, a process that ended but was not collected, counts as ended, and a changed
// start time means the id belongs to another process. Where /proc cannot be read, as on macOS, it
// asks with kill -0 instead.
TEST(RelaunchScript, QuotesPathsSoTheShellTakesThemLiterally) {
  const fs::path root = "/";
  // As long as the old copy runs, with no limit; a process that takes its id over is not it.
  const std::string wait =
      R"(alive() { read -r l < /proc/4242/stat || return 1; set -- ${l##*") "}; )"
      R"([ "$1" != Z ] || return 1; eval "t=\${20}"; }; if alive 2>/dev/null; then b=$t; )"
      R"(while alive 2>/dev/null && [ "$t" = "$b" ]; do sleep 0.2; done; )"
      R"(else while kill -0 4242 2>/dev/null; do sleep 0.2; done; fi; )";
  // The old copy ran from an ordinary folder, so the script ends with opening the new one: there
  // is no disk image to detach.
  EXPECT_EQ(
      macos_relaunch_script(root, "/Applications/Vantorel.app", "/Users/u/Vantorel.app", 4242),
      wait + "'/usr/bin/open' -n '/Applications/Vantorel.app'");
  // A copy that ran from a mounted disk image also has its volume detached, after the new copy was
  // opened and two seconds have passed. The apostrophe in the volume's name ends the quoted word,
  // is written with a backslash, and a new quoted word begins; the $(Disk) stays inside single
  // quotes and is never run as a command.
  EXPECT_EQ(macos_relaunch_script(root, "/Applications/Vantorel.app",
                                  "/Volumes/Vantorel's $(Disk)/Vantorel.app", 4242),
            wait +
                "'/usr/bin/open' -n '/Applications/Vantorel.app'; sleep 2; "
                "'/usr/bin/hdiutil' detach -quiet '/Volumes/Vantorel'\\''s $(Disk)'");
  // On Linux the script uses exec, so the waiting shell itself turns into the app and no shell
  // stays behind as its parent.
  EXPECT_EQ(linux_relaunch_script("/home/u/Applications/Vantorel.app", 4242),
            wait + "exec '/home/u/Applications/Vantorel.app/Contents/MacOS/vantorel-desktop'");
  // The shell reads a quoted word back as exactly the text.
  for (std::string text : {"plain", "it's", "a'b'c", "$(x) `y` \"z\" \\ *", ""}) {
    // The text is the argument of %s, which printf copies without reading backslashes in it, so a
    // difference in the output can only come from how the shell read the quoted word.
    EXPECT_EQ(testproc::capture({"/bin/sh", "-c", "printf %s " + shell_quote(text)}), text);
  }
}

// A program that writes the descriptors it was started with beside itself ("<program>.fds").
constexpr const char* OPEN_FDS_PROGRAM = R"(#!/usr/bin/python3
import os, sys
fds = []
for name in os.listdir("/proc/self/fd"):
    try:
        os.fstat(int(name))
        fds.append(int(name))
    except OSError:
        pass
with open(sys.argv[0] + ".fds", "w") as out:
    out.write(" ".join(map(str, sorted(fds))) + "\n")
)";

// The installed copy starts only once the copy that asked for it has ended, however long that
// takes (a session to leave, a web engine to close), and it gets no descriptor of the old one.
TEST(Relaunch, StartsTheInstalledCopyOnlyAfterTheOldOneEndedWithNothingInherited) {
  const auto dir = testproc::make_temp_dir("vantorel-relaunch");
  const auto bundle = dir / "Vantorel.app";
  // The bundle's program is the Python script above. It writes its list beside itself, so the
  // appearance of that list shows both that the program was started and what it was started with.
  write_file(bundle / "Contents/MacOS/vantorel-desktop", OPEN_FDS_PROGRAM, true);
  const auto started = bundle / "Contents/MacOS/vantorel-desktop.fds";
  // Three seconds leave room for the check made one second after the relaunch was asked for: the
  // old copy is still running then, and the new one must not have started.
  testproc::Process old_copy({"/bin/sleep", "3"}, (dir / "old.log").string());

  // Something this process has open without close-on-exec, as Qt and the web engine leave some.
  const int leaked = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  // Numbers 0 to 2 are the standard streams, which the started program does have. The descriptor
  // must lie above them, or its absence from the list below would show nothing.
  ASSERT_GE(leaked, 3);
  ASSERT_TRUE(start_detached({"/bin/sh", "-c", linux_relaunch_script(bundle, old_copy.pid())}));
  ::close(leaked);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_FALSE(fs::exists(started)) << "started while the old copy still ran";
  EXPECT_EQ(old_copy.wait_exit(std::chrono::seconds(10)), 0);
  // The file exists from the moment the program opens it, before its text is in it. Waiting for
  // the line's end makes sure that the whole list is compared.
  ASSERT_TRUE(testproc::eventually([&] { return read_file(started).ends_with("\n"); },
                                   std::chrono::seconds(10)));
  // Only the three standard streams are open. The descriptor Python needs to list the folder is
  // closed again by the time each number is checked with fstat, so the program leaves it out
  // itself.
  EXPECT_EQ(read_file(started), "0 1 2\n");

  // A program that cannot be started must be reported to the caller, although nobody waits for the
  // program itself.
  EXPECT_FALSE(start_detached({(dir / "missing").string()}));

  // With an output file (the camera daemon's log), both its streams are appended there; a link in
  // the file's place is not followed.
  const auto log = dir / "daemon.log";
  // The earlier line must still be there afterwards: it tells appending from a file that was
  // emptied when it was opened.
  write_file(log, "earlier\n");
  ASSERT_TRUE(start_detached({"/bin/sh", "-c", "echo out; echo err >&2"}, log));
  EXPECT_TRUE(testproc::eventually([&] { return read_file(log) == "earlier\nout\nerr\n"; },
                                   std::chrono::seconds(10)))
      << read_file(log);
  const auto elsewhere = dir / "elsewhere";
  write_file(elsewhere, "");
  fs::create_symlink(elsewhere, dir / "linked.log");
  // An empty target alone could also mean that the program had not written yet. The program
  // creates this file after its echo, so once it exists the comparison with the target is final.
  const auto done = dir / "done";
  ASSERT_TRUE(
      start_detached({"/bin/sh", "-c", "echo out; : > \"$0\"", done.string()}, dir / "linked.log"));
  ASSERT_TRUE(testproc::eventually([&] { return fs::exists(done); }, std::chrono::seconds(10)))
      << "the program writing into a linked log did not run to its end";
  EXPECT_EQ(read_file(elsewhere), "");
  fs::remove_all(dir);
}

// The camera daemon's end is seen through a pidfd, or, where none can be had (here: no descriptor
// left), by asking after the process; a daemon that cannot be watched has not ended.
TEST(ProcessWatch, AnEndIsSeenWhetherOrNotAPidfdCanBeHad) {
  using namespace std::chrono_literals;
  // The second round takes the way without a pidfd by lowering the limit on open files for the
  // whole process. That is why the limit is put back in the middle of the round and not at its
  // end.
  for (const bool pidfd : {true, false}) {
    SCOPED_TRACE(pidfd ? "pidfd" : "no descriptor left");
    testproc::Process daemon({"sleep", "60"}, "/dev/null");
    asio::io_context context;
    asio::steady_timer reactor(context);  // the context's own descriptors, made while it may
    std::atomic<bool> ended = false;
    std::exception_ptr failure;
    rlimit files{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    if (!pidfd) {
      // Every descriptor from the lowest free one on is past the limit.
      const int lowest = ::dup(0);
      ::close(lowest);
      rlimit none = files;
      // A limit of n allows only the numbers 0 to n - 1. If dup gave 7, then 0 to 6 are all taken
      // and a limit of 7 leaves none to hand out, while the open ones keep working. Only the soft
      // limit is lowered, so the process may raise it again without special rights.
      none.rlim_cur = static_cast<rlim_t>(lowest);
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    }
    // The completion handler runs inside run_for, on this thread. It keeps an exception of the
    // watch apart from a normal end, since both would otherwise look like a daemon that ended.
    asio::co_spawn(context, vcam::process::ended(daemon.pid()), [&](const std::exception_ptr& e) {
      failure = e;
      ended = true;
    });
    // The coroutine first runs here, while the limit is still in force, so it has to choose its
    // way of watching under that limit. The same 300 ms show that a living process is not reported
    // as ended.
    context.run_for(300ms);
    // Put back before the first check on the watch, because everything after this line, such as
    // the next round's new process, needs descriptors again.
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &files), 0);
    EXPECT_FALSE(ended) << "taken for ended while it runs";
    ::kill(daemon.pid(), SIGKILL);
    // The context is run in slices of 50 ms, so that the loop stops soon after the handler has set
    // the flag and gives up after five seconds if it never does.
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (!ended && std::chrono::steady_clock::now() < until) context.run_for(50ms);
    EXPECT_TRUE(ended) << "its end was not seen within 5 s";
    EXPECT_FALSE(failure) << "the watch failed";
  }
}

// A tilde stands for the home folder both alone and before a slash, and an absolute path comes
// back as it was given.
TEST(InstallFolder, HomeIsExpandedOnlyAtTheStart) {
  EXPECT_EQ(expand_home("~/Applications", "/home/u"), fs::path("/home/u/Applications"));
  EXPECT_EQ(expand_home("/Applications", "/home/u"), fs::path("/Applications"));
  EXPECT_EQ(expand_home("~", "/home/u"), fs::path("/home/u"));
}

TEST(DesktopEntry, PointsAtTheInstalledBundleAndValidates) {
  const auto dir = testproc::make_temp_dir("vantorel-entry");
  const auto data = dir / "data";
  // A home folder with every character the Exec key must escape.
  const auto bundle = dir / "home of \"x\" $USER `id` 100% \\ 'q'/Applications/Vantorel.app";
  // Each icon's content is its own size, so that the check on the installed 128x128 icon also
  // notices an icon copied into the wrong size's folder.
  for (const char* size : {"32x32", "128x128", "256x256"}) {
    write_file(bundle / "Contents/Resources/icons" / (std::string(size) + ".png"), size);
  }
  write_file(bundle / "Contents/Resources/icons/tray-symbolic.svg", "<svg/>");
  // The result tells whether anything was written: true for the first entry, false when the same
  // call finds everything in place, true again once the bundle's path has changed.
  ASSERT_EQ(ensure_desktop_entry(bundle, data), true);
  const auto entry = data / "applications/io.vantorel.desktop.desktop";
  // The entry's path is handed to the shell as $0 and not put into the script, because it is then
  // never read as shell code. The echoed status makes one string of both results: no complaints
  // printed, and status 0.
  const auto validate = testproc::capture(
      {"sh", "-c", "desktop-file-validate \"$0\" 2>&1; echo rc=$?", entry.string()});
  EXPECT_EQ(validate, "rc=0\n") << read_file(entry);
  // Each of " ` $ takes a backslash, a backslash takes three more, "%" is doubled.
  const std::string want = R"(Exec=")" + dir.string() +
                           R"(/home of \\"x\\" \\$USER \\`id\\` 100%% \\\\ 'q')"
                           R"(/Applications/Vantorel.app/Contents/MacOS/vantorel-desktop")";
  // Two layers of escaping meet here. Inside the quoted Exec argument the characters " ` $ and the
  // backslash each get a backslash; then the value, being a string of a desktop entry, has every
  // backslash doubled. A quote becomes \" and then \\", and a single backslash becomes two and
  // then four.
  EXPECT_NE(read_file(entry).find(want + "\n"), std::string::npos) << read_file(entry);
  // TryExec is a plain string value: only the backslash takes another.
  std::string try_exec = (bundle / "Contents/MacOS/vantorel-desktop").string();
  // The home folder's name holds one backslash, so replacing the first one found is enough to
  // build the expected value.
  try_exec.replace(try_exec.find('\\'), 1, "\\\\");
  EXPECT_NE(read_file(entry).find("TryExec=" + try_exec + "\n"), std::string::npos)
      << read_file(entry);
  EXPECT_EQ(read_file(data / "icons/hicolor/128x128/apps/io.vantorel.desktop.png"), "128x128");
  EXPECT_EQ(read_file(data / "icons/hicolor/scalable/apps/io.vantorel.desktop-symbolic.svg"),
            "<svg/>");
  EXPECT_EQ(ensure_desktop_entry(bundle, data), false) << "nothing to change";
  // A copy that moved fixes the entry.
  const auto moved = dir / "elsewhere/Vantorel.app";
  // A rename does not create folders, so the new parent has to exist before the bundle is moved
  // into it.
  fs::create_directories(moved.parent_path());
  fs::rename(bundle, moved);
  EXPECT_EQ(ensure_desktop_entry(moved, data), true);
  EXPECT_NE(
      read_file(entry).find("Exec=\"" + moved.string() + "/Contents/MacOS/vantorel-desktop\""),
      std::string::npos);
  fs::remove_all(dir);
}

// The camera daemon's login start, for awkward bundle paths: the entry validates, Exec and TryExec
// are quoted and escaped as desktop entries require, and systemd's generator turns it into a user
// unit that starts the daemon. A deleted bundle leaves nothing that starts: the generator skips an
// entry whose TryExec is gone.
TEST(AutostartEntry, StartsTheBundlesDaemonFromLoginForAwkwardPaths) {
  const char* generator = "/usr/lib/systemd/user-generators/systemd-xdg-autostart-generator";
  struct Case {
    const char* folder;
    const char* exec;        // the Exec value's escaped folder name
    const char* exec_start;  // the folder as the unit's ExecStart writes it; null: no unit
  };
  // One folder name is written in two notations. The desktop entry shows both layers of escaping,
  // so $HOME is preceded by two backslashes there; the generated unit shows only one layer, so
  // there it has a single backslash.
  const Case cases[] = {
      {"plain", "plain", "plain"},
      {"with spaces", "with spaces", "with spaces"},
      {"say \"hi\" it's", "say \\\\\"hi\\\\\" it's", "say \\\"hi\\\" it's"},
      {"$HOME `id`", "\\\\$HOME \\\\`id\\\\`", "\\$HOME \\`id\\`"},
      // systemd 252's generator reads "%%" literally: no unit, so nothing starts (GLib and KDE,
      // which start autostart entries on other desktops, read it as "%").
      {"100%", "100%%", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const auto dir = testproc::make_temp_dir("vantorel-autostart");
    const auto daemon = dir / c.folder / "Applications/Vantorel.app/Contents/Library" /
                        "SystemExtensions/io.vantorel.desktop.camera";
    write_file(daemon, "#!/bin/sh\n");
    // TryExec counts as present only if the file can be executed, so without this permission the
    // generator would skip the entry from the start and the plain case would get no unit.
    fs::permissions(daemon, fs::perms::owner_all, fs::perm_options::replace);
    const auto config = dir / "config";
    ASSERT_EQ(ensure_autostart_entry(daemon, config), true);
    EXPECT_EQ(ensure_autostart_entry(daemon, config), false) << "nothing to change";
    const auto entry = config / "autostart/io.vantorel.desktop.camera.desktop";
    const auto text = read_file(entry);
    EXPECT_EQ(testproc::capture(
                  {"sh", "-c", "desktop-file-validate \"$0\" 2>&1; echo rc=$?", entry.string()}),
              "rc=0\n")
        << text;
    const std::string tail =
        "/Applications/Vantorel.app/Contents/Library/SystemExtensions/"
        "io.vantorel.desktop.camera";
    EXPECT_NE(text.find("Exec=\"" + dir.string() + "/" + c.exec + tail + "\"\n"), std::string::npos)
        << text;
    // None of these folder names holds a backslash, a line break or a tab, so the plain string
    // value equals the path itself.
    EXPECT_NE(text.find("TryExec=" + daemon.string() + "\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NoDisplay=true\n"), std::string::npos);

    const auto units = dir / "units";
    fs::create_directories(units);
    // The output folder is emptied before each run, so a unit from the earlier run cannot be taken
    // for a new one. The configuration folders are set to the test's own and to one that does not
    // exist, which keeps the entries of the machine running the test out. The generator expects
    // three output folders and gets the same one three times. A unit that was not made reads as an
    // empty text.
    auto generate = [&] {
      fs::remove_all(units);
      fs::create_directories(units);
      testproc::capture({"env", "XDG_CONFIG_HOME=" + config.string(), "XDG_CONFIG_DIRS=/none",
                         generator, units.string(), units.string(), units.string()});
      return read_file(units / "app-io.vantorel.desktop.camera@autostart.service");
    };
    const auto unit = generate();
    if (c.exec_start == nullptr) {
      EXPECT_EQ(unit, "") << "a unit for a path the generator cannot read";
    } else {
      // systemd quotes only a path that needs it.
      const std::string quote = std::string(c.folder) == "plain" ? "" : "\"";
      // The colon before the path tells systemd not to put environment variables into the command,
      // so a folder called $HOME stays a name.
      EXPECT_NE(unit.find("ExecStart=:" + quote + dir.string() + "/" + c.exec_start + tail + quote +
                          "\n"),
                std::string::npos)
          << unit;
    }
    // Only the program goes and the entry stays, as when a user deletes the app: the generator has
    // to notice the missing TryExec by itself.
    fs::remove(daemon);
    EXPECT_EQ(generate(), "") << "a unit for a deleted bundle";
    fs::remove_all(dir);
  }
}

// A login start the user turned off, or deleted, stays so however the app's bundle moves; one
// that is on follows the bundle. The entry is read as a key file.
TEST(AutostartEntry, AnEntryTheUserTurnedOffOrDeletedIsLeftAlone) {
  // The entry is written for one path and later checked against another, so whether a call rewrote
  // it can be read from its text.
  const std::string ours = autostart_entry_text("/a/io.vantorel.desktop.camera");
  struct Case {
    const char* name;
    std::string entry;  // as the user left it; empty: deleted
    bool rewritten;
  };
  // In the rows that are left alone, the key that switches the entry off counts in the entry's own
  // group, and the last value of a repeated key wins. The same key in another group or behind a
  // comment sign has no effect, so those entries still follow the bundle.
  const Case cases[] = {
      {"Hidden=true", ours + "Hidden=true\n", false},
      {"GNOME's switch", ours + "X-GNOME-Autostart-enabled=false\n", false},
      {"MATE's switch", ours + "X-MATE-Autostart-enabled=false\n", false},
      {"spaces around '='", ours + "Hidden = true\n", false},
      {"CRLF line ends", "[Desktop Entry]\r\nExec=x\r\nHidden=true\r\n", false},
      {"the last of a repeated key", ours + "Hidden=false\nHidden=true\n", false},
      {"deleted", "", false},
      {"Hidden=false", ours + "Hidden=false\n", true},
      {"switched on again", ours + "X-GNOME-Autostart-enabled=true\n", true},
      {"another group's key", ours + "[Desktop Action x]\nHidden=true\n", true},
      {"a comment", ours + "# Hidden=true\n", true},
      {"as written", ours, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = testproc::make_temp_dir("vantorel-autostart");
    const auto entry = dir / "config/autostart/io.vantorel.desktop.camera.desktop";
    // The first call must come before the user's change. It finds no entry and writes one; the
    // later call for the deleted row also finds none and must write nothing. The two differ only
    // by what the first call left behind, so the entry's absence alone does not decide.
    ASSERT_EQ(ensure_autostart_entry("/a/io.vantorel.desktop.camera", dir / "config"), true);
    if (c.entry.empty()) {
      fs::remove(entry);
    } else {
      write_file(entry, c.entry);
    }
    // The new path is only a name and nothing is created there: writing the entry does not depend
    // on the daemon being present.
    const auto moved = dir / "b/io.vantorel.desktop.camera";
    EXPECT_EQ(ensure_autostart_entry(moved, dir / "config"), c.rewritten);
    if (c.rewritten) {
      EXPECT_EQ(read_file(entry), autostart_entry_text(moved));
    } else if (c.entry.empty()) {
      EXPECT_FALSE(fs::exists(entry)) << "a deleted login start came back";
    } else {
      EXPECT_EQ(read_file(entry), c.entry);
    }
    fs::remove_all(dir);
  }
}

// Line breaks and tabs in the bundle's path are escaped in Exec and TryExec alike, so the entry
// keeps one line per key and the path reads back as it is.
TEST(AutostartEntry, LineBreaksAndTabsInThePathAreEscaped) {
  const fs::path daemon = "/home/u/a\nb\tc\rd/io.vantorel.desktop.camera";
  const auto text = autostart_entry_text(daemon);
  EXPECT_NE(text.find("\nExec=\"/home/u/a\\nb\\tc\\rd/io.vantorel.desktop.camera\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\nTryExec=/home/u/a\\nb\\tc\\rd/io.vantorel.desktop.camera\n"),
            std::string::npos)
      << text;
  // Line breaks are not counted, because the entry has its own between the keys. That the path's
  // break does not split a line is shown by the two searches above, which expect each key's whole
  // value on one line.
  EXPECT_EQ(std::ranges::count(text, '\r') + std::ranges::count(text, '\t'), 0) << text;
}

TEST(InfoPlist, VersionIsReadAsXml) {
  const auto dir = testproc::make_temp_dir("vantorel-plist");
  struct Case {
    const char* name;
    std::string xml;
    std::optional<std::string> want;
  };
  const std::string head = R"(<?xml version="1.0"?><plist version="1.0"><dict>)";
  // Only a key directly in the outermost dictionary counts, and only if a string follows it;
  // nested dictionaries and comments are passed over. The value is returned as written, spaces
  // included, since parsing the version drops the white space around it.
  const Case cases[] = {
      {"plain", head + "<key>CFBundleShortVersionString</key><string>1.2.3</string></dict></plist>",
       "1.2.3"},
      {"after other keys",
       head + "<key>A</key><dict><key>CFBundleShortVersionString</key><string>9</string></dict>"
              "<key>CFBundleShortVersionString</key><string> 2.0 </string></dict></plist>",
       " 2.0 "},
      {"value not a string",
       head + "<key>CFBundleShortVersionString</key><integer>3</integer></dict></plist>",
       std::nullopt},
      {"only nested",
       head + "<key>A</key><dict><key>CFBundleShortVersionString</key>"
              "<string>9</string></dict></dict></plist>",
       std::nullopt},
      {"in a comment",
       head + "<!-- <key>CFBundleShortVersionString</key><string>7</string> -->"
              "</dict></plist>",
       std::nullopt},
      {"not xml", "CFBundleShortVersionString = 1.0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(dir / "Info.plist", c.xml);
    EXPECT_EQ(read_plist_version(dir / "Info.plist"), c.want);
  }
  EXPECT_EQ(read_plist_version(dir / "missing.plist"), std::nullopt);
  fs::remove_all(dir);
}

// A root with stand-ins for the system's programs. Each records its arguments, one line per call
// in calls.log, and answers as the real one does: plutil prints the bundle's version, ditto
// copies (or fails with status 1 when the file `ditto-fails` exists), open, sh and hdiutil only
// record.
class StandInRoot {
 public:
  StandInRoot() : root_(testproc::make_temp_dir("vantorel-root")) {
    const std::string record = "printf '%s' \"$(basename \"$0\")\" >>'" + log().string() +
                               "'; for a in \"$@\"; do printf ' [%s]' \"$a\" >>'" + log().string() +
                               "'; done; echo >>'" + log().string() + "'\n";
    write_file(root_ / "usr/bin/plutil",
               "#!/bin/sh\n" + record +
                   "sed -n 's:.*<string>\\(.*\\)</string>.*:\\1:p' "
                   "\"$6\"\n",
               true);
    // The call is recorded before the check for the failure file, so a failing copy still shows up
    // among the calls. The file is looked for at each call, and a test may therefore create it
    // after the root was built.
    write_file(root_ / "usr/bin/ditto",
               "#!/bin/sh\n" + record + "[ -e '" + (root_ / "ditto-fails").string() +
                   "' ] && exit 1\ncp -R \"$1\" \"$2\"\n",
               true);
    for (const char* program : {"usr/bin/open", "usr/bin/hdiutil", "bin/sh"}) {
      write_file(root_ / program, "#!/bin/sh\n" + record, true);
    }
    fs::create_directories(root_ / "Applications");
  }
  ~StandInRoot() {
    // A stand-in started without waiting may still be writing its record: try again briefly.
    std::error_code error;
    // Removal can fail when a new record appears in the folder while it is being emptied. Fifty
    // tries 100 ms apart give the writer about five seconds, and the error code keeps an exception
    // from leaving the destructor.
    for (int i = 0; i < 50; ++i) {
      fs::remove_all(root_, error);
      if (!error) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }

  const fs::path& root() const { return root_; }
  fs::path log() const { return root_ / "calls.log"; }
  // The log is read anew at each call, which lets a test call this repeatedly until the expected
  // number of lines has arrived.
  std::vector<std::string> calls() const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(log()));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // A bundle with a version (none: no Info.plist) and a marker file that tells copies apart.
  fs::path bundle(const fs::path& at, const std::string& version, const std::string& marker) {
    const auto path = root_ / at;
    testbundle::write_bundle(path, version, marker);
    return path;
  }

 private:
  fs::path root_;
};

// Each row builds a fresh root, places the running copy and perhaps an installed one, and lets the
// move decide. The marker files then tell which copy is installed, and the recorded calls tell how
// it came about.
TEST(MoveToApplications, DecidesAsTheSystemAnswersOnMacOS) {
  using K = MoveOutcome::Kind;
  struct Case {
    const char* name;
    const char* running_at;  // bundle below the root
    const char* running_version;
    const char* installed_version = nullptr;  // nullptr: none installed; "": no readable version
    bool ditto_fails = false;
    MoveOutcome::Kind outcome;
    const char* installed_marker = nullptr;  // what the installed copy is afterwards
    std::vector<std::string> programs = {};  // the programs called, in order
    const char* log_line = nullptr;
  };
  // With both copies present, both versions are read first. The installed copy stays if it is
  // newer or if only the running version is unreadable; an equal, older or unreadable installed
  // version is replaced. Either way the installed copy is then started, except when the copying
  // fails: that row ends with ditto and no relaunch.
  const Case cases[] = {
      {.name = "running in the install folder",
       .running_at = "Applications/Vantorel.app",
       .running_version = "1.0",
       .outcome = K::Unchanged},
      {.name = "running deeper in the install folder",
       .running_at = "Applications/Tools/Vantorel.app",
       .running_version = "1.0",
       .outcome = K::Unchanged},
      {.name = "fresh copy",
       .running_at = "Users/u/Downloads/Vantorel.app",
       .running_version = "1.0",
       .outcome = K::Relaunching,
       .installed_marker = "running",
       .programs = {"ditto", "sh"},
       .log_line = "moved to {dest}; relaunching"},
      {.name = "other bundle name",
       .running_at = "Users/u/Downloads/Vantorel (2).app",
       .running_version = "1.0",
       .outcome = K::Relaunching,
       .installed_marker = "running",
       .programs = {"ditto", "sh"},
       .log_line = "moved to {dest}; relaunching"},
      {.name = "same version replaced",
       .running_at = "Users/u/Vantorel.app",
       .running_version = "1.0.2",
       .installed_version = "1.0.2",
       .outcome = K::Relaunching,
       .installed_marker = "running",
       .programs = {"plutil", "plutil", "ditto", "sh"},
       .log_line = "moved to {dest}; relaunching"},
      {.name = "numbers, not text: 1.10.0 is newer than 1.9.3",
       .running_at = "Users/u/Vantorel.app",
       .running_version = "1.9.3",
       .installed_version = "1.10.0",
       .outcome = K::Relaunching,
       .installed_marker = "installed",
       .programs = {"plutil", "plutil", "sh"},
       .log_line = "newer copy in {folder}; opening it"},
      {.name = "1.2.0 is newer than 1.2",
       .running_at = "Users/u/Vantorel.app",
       .running_version = "1.2.0",
       .installed_version = "1.2",
       .outcome = K::Relaunching,
       .installed_marker = "running",
       .programs = {"plutil", "plutil", "ditto", "sh"},
       .log_line = "moved to {dest}; relaunching"},
      {.name = "installed version unknown",
       .running_at = "Users/u/Vantorel.app",
       .running_version = "1.0",
       .installed_version = "1.2.3-beta1",
       .outcome = K::Relaunching,
       .installed_marker = "running",
       .programs = {"plutil", "plutil", "ditto", "sh"},
       .log_line = "moved to {dest}; relaunching"},
      {.name = "running version unknown",
       .running_at = "Users/u/Vantorel.app",
       .running_version = "",
       .installed_version = "1.0",
       .outcome = K::Relaunching,
       .installed_marker = "installed",
       .programs = {"plutil", "plutil", "sh"},
       .log_line = "newer copy in {folder}; opening it"},
      {.name = "copier fails: the installed copy stays",
       .running_at = "Users/u/Vantorel.app",
       .running_version = "2.0",
       .installed_version = "1.0",
       .ditto_fails = true,
       .outcome = K::Failed,
       .installed_marker = "installed",
       .programs = {"plutil", "plutil", "ditto"},
       .log_line = "could not move to Applications: ditto exited with exit status: 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRoot stand_in;
    vcam::test::LogCapture logs;
    const auto running = stand_in.bundle(c.running_at, c.running_version, "running");
    const auto destination = stand_in.root() / "Applications/Vantorel.app";
    if (c.installed_version != nullptr) {
      stand_in.bundle("Applications/Vantorel.app", c.installed_version, "installed");
    }
    if (c.ditto_fails) write_file(stand_in.root() / "ditto-fails", "");
    auto system = macos_system(stand_in.root(), running / "Contents/MacOS/vantorel-desktop");

    const auto outcome = ensure_in_applications(*system);
    EXPECT_EQ(outcome.kind, c.outcome);
    // The relaunch script is started without waiting: let its stand-in record.
    EXPECT_TRUE(testproc::eventually([&] { return stand_in.calls().size() == c.programs.size(); },
                                     std::chrono::seconds(5)));
    std::vector<std::string> programs;
    // The name is the part before the first space. A call without arguments has no space, and the
    // whole line is then taken.
    for (const auto& call : stand_in.calls()) programs.push_back(call.substr(0, call.find(' ')));
    EXPECT_EQ(programs, c.programs);
    if (c.installed_marker != nullptr) {
      EXPECT_EQ(read_file(destination / "marker"), c.installed_marker);
    }
    EXPECT_EQ(read_file(running / "marker"), "running") << "the running copy is never changed";
    // The copy is prepared under a name that begins with a dot. No such name may remain, neither
    // after a successful swap nor after a failed copy.
    for (const auto& entry : fs::directory_iterator(stand_in.root() / "Applications")) {
      EXPECT_FALSE(entry.path().filename().string().starts_with("."))
          << "left behind: " << entry.path();
    }
    if (c.log_line != nullptr) {
      std::string line = c.log_line;
      if (auto at = line.find("{dest}"); at != std::string::npos) {
        line.replace(at, 6, destination.string());
      }
      if (auto at = line.find("{folder}"); at != std::string::npos) {
        line.replace(at, 8, (stand_in.root() / "Applications").string());
      }
      bool found = false;
      for (const auto& l : logs->lines()) {
        found |= l.text == line && l.target == "vantorel_desktop::move_to_apps";
      }
      EXPECT_TRUE(found) << line;
    }
    if (outcome.kind == K::Failed) {
      EXPECT_EQ(outcome.reason, "ditto exited with exit status: 1");
    }
    const auto calls = stand_in.calls();
    if (!calls.empty() && calls.back().starts_with("sh")) {
      // The script waits for this very process, as the process id shows. It holds no line break,
      // so the whole call is one line of the log.
      EXPECT_EQ(calls.back(),
                "sh [-c] [" +
                    macos_relaunch_script(stand_in.root(), destination, running, getpid()) + "]");
    }
    if (!programs.empty() && programs.front() == "plutil") {
      // The installed copy's version is asked for first, which is why the first call names the
      // destination's property list and not the running copy's.
      EXPECT_EQ(calls.front(), "plutil [-extract] [CFBundleShortVersionString] [raw] [-o] [-] [" +
                                   (destination / "Contents/Info.plist").string() + "]");
    }
    if (std::find(programs.begin(), programs.end(), "ditto") != programs.end()) {
      // The complete copy is made beside the installed one and swapped in.
      const auto ditto = *std::find_if(calls.begin(), calls.end(),
                                       [](const std::string& l) { return l.starts_with("ditto"); });
      // The rest of the partial copy's name is left open, so only the beginning of the call is
      // compared.
      EXPECT_TRUE(
          ditto.starts_with("ditto [" + running.string() + "] [" +
                            (stand_in.root() / "Applications/.Vantorel.app.partial-").string()))
          << ditto;
    }
  }
}

// A home folder reached through a link: the installed copy knows it is installed.
TEST(MoveToApplications, AnInstallFolderReachedThroughALinkHoldsTheInstalledCopy) {
  const auto dir = testproc::make_temp_dir("vantorel-linked-home");
  const auto exe = dir / "home/Applications/Vantorel.app/Contents/MacOS/vantorel-desktop";
  write_file(exe, "", true);
  fs::create_directory_symlink(dir / "home", dir / "link");
  // The install folder is given through the link and the program by its real path; the next check
  // turns this round. Comparing the two paths as text would fail in both cases, so the links have
  // to be resolved.
  EXPECT_TRUE(in_applications(*linux_system(dir / "link/Applications", exe)));
  EXPECT_TRUE(in_applications(
      *linux_system(dir / "home/Applications", dir / "link/Applications/Vantorel.app/Contents/"
                                                     "MacOS/vantorel-desktop")));
  EXPECT_FALSE(in_applications(*linux_system(dir / "link/Downloads", exe)));
  fs::remove_all(dir);
}

TEST(MoveToApplications, NothingHappensOutsideABundle) {
  StandInRoot stand_in;
  write_file(stand_in.root() / "opt/vantorel/vantorel-desktop", "#!/bin/sh\n", true);
  auto system = macos_system(stand_in.root(), stand_in.root() / "opt/vantorel/vantorel-desktop");
  EXPECT_FALSE(running_bundle(*system).has_value());
  EXPECT_EQ(ensure_in_applications(*system).kind, MoveOutcome::Kind::Unchanged);
  int dialogs = 0;
  explain_manual_move(*system, "x", [&](const std::string&, const std::string&) { ++dialogs; });
  EXPECT_EQ(dialogs, 0);
  EXPECT_TRUE(stand_in.calls().empty());
}

TEST(MoveToApplications, TheManualMoveDialogAndTheFileManager) {
  StandInRoot stand_in;
  const auto running = stand_in.bundle("Volumes/Vantorel/Vantorel.app", "1.0", "running");
  auto system = macos_system(stand_in.root(), running / "Contents/MacOS/vantorel-desktop");
  std::vector<std::pair<std::string, std::string>> dialogs;
  explain_manual_move(*system, "Permission denied (os error 13)",
                      [&](const std::string& title, const std::string& message) {
                        dialogs.emplace_back(title, message);
                      });
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].first, "Move Vantorel to Applications");
  EXPECT_EQ(dialogs[0].second,
            "Vantorel couldn't move itself to Applications (Permission denied (os error 13))."
            "\n\nDrag Vantorel into the Applications folder, then open it from there.");
  // Started without waiting: give the stand-ins a moment to record.
  EXPECT_TRUE(
      testproc::eventually([&] { return stand_in.calls().size() == 2; }, std::chrono::seconds(5)));
  auto calls = stand_in.calls();
  // The two calls are started without waiting for each other, so either may be recorded first.
  // Sorted, the one with -R comes first, because a dash sorts before a slash.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "open [-R] [" + running.string() + "]",
                       "open [" + (stand_in.root() / "Applications").string() + "]"}));
}

TEST(ApprovalPane, FirstPaneUpToMajorVersion14) {
  const ApprovalPane first{"x-apple.systempreferences:com.apple.preference.security?General",
                           "Click Open System Settings, then click Allow next to the message "
                           "about Vantorel."};
  const ApprovalPane second{"x-apple.systempreferences:com.apple.LoginItems-Settings.extension",
                            "Click Open System Settings, then under Camera Extensions turn on "
                            "Vantorel."};
  struct Case {
    std::optional<std::string> text;
    bool first_pane;
  };
  // Only the major number decides, read after dropping surrounding white space. Whatever gives no
  // usable number, such as an empty text, a suffix, a negative or far too large number or no
  // answer at all, leads to the pane for newer systems.
  const Case cases[] = {
      {"13.6.7", true},
      {"14", true},
      {" 14.5\n", true},
      {"+14.1", true},
      {"15", false},
      {"26.0", false},
      {"", false},
      {std::nullopt, false},
      {"abc", false},
      {"14a", false},
      {"99999999999.1", false},
      {"-14", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.value_or("(not run)"));
    EXPECT_EQ(approval_pane_for(c.text), c.first_pane ? first : second);
  }
}

// The app as the driver step sees it: records every `set_driver`, answers activations from a
// script.
class FakeHost final : public DriverHost {
 public:
  // The pause before the first restart is one millisecond by default, so tests that go through
  // several restarts stay short; the test that measures the pauses passes a longer one.
  explicit FakeHost(std::chrono::milliseconds first_pause = std::chrono::milliseconds(1))
      : DriverHost(first_pause) {}
  // The record and the current state change under one lock, because the step also reports from the
  // runtime's thread while the test reads.
  void set_driver(CameraDriver driver, std::optional<std::string> message) override {
    std::lock_guard lock(mutex);
    records.emplace_back(driver, std::move(message));
    current = driver;
  }
  CameraDriver driver() const override {
    std::lock_guard lock(mutex);
    return current;
  }
  // Nothing is answered here. The test calls the stored function when it wants the activation to
  // finish, and so decides the moment and the result.
  void activate(std::function<void(vcam::Activation)> answer) override {
    pending = std::move(answer);
    ++activations;  // after: a test that sees the count sees the answer
  }
  bool device_present() override { return device.load(); }
  asio::any_io_executor executor() override { return runtime.executor(); }
  // The real watch unless `ends_at_once`: then every daemon has ended by the time it is watched.
  asio::awaitable<void> daemon_ended(pid_t pid) override {
    if (!ends_at_once) return DriverHost::daemon_ended(pid);
    // The counter is passed as an argument and not captured: the lambda object is gone once this
    // statement ends, while the coroutine may run later. An argument is kept in the coroutine
    // itself, and the reference stays good as long as the host lives.
    return [](std::atomic<int>& ends) -> asio::awaitable<void> {
      ++ends;
      co_return;
    }(watched_ends);
  }

  // Returns a copy made under the lock, so a test can compare it while the step may still be
  // adding records.
  std::vector<std::pair<CameraDriver, std::optional<std::string>>> taken() {
    std::lock_guard lock(mutex);
    return records;
  }

  mutable std::mutex mutex;
  std::vector<std::pair<CameraDriver, std::optional<std::string>>> records;
  CameraDriver current = CameraDriver::Unknown;
  std::atomic<int> activations = 0;
  std::function<void(vcam::Activation)> pending;
  std::atomic<bool> device = false;
  bool ends_at_once = false;
  std::atomic<int> watched_ends = 0;
  // Declared last and therefore destroyed first, while the members that its tasks may still touch
  // are intact.
  vcam::rt::Runtime runtime{1};
};

class DriverStep : public ::testing::Test {
 protected:
  // A macOS system whose executable is inside (or outside) the install folder.
  std::shared_ptr<const System> system(bool installed, const char* os_version = "14.5") {
    // The same bundle in one of two places is what decides whether the step activates the camera
    // or asks for the move.
    const auto at = installed ? "Applications/Vantorel.app" : "Users/u/Vantorel.app";
    const auto bundle = stand_in.bundle(at, "1.0", "x");
    write_file(stand_in.root() / "usr/bin/sw_vers",
               std::string("#!/bin/sh\necho ") + os_version + "\n", true);
    return macos_system(stand_in.root(), bundle / "Contents/MacOS/vantorel-desktop");
  }

  // The fake keeps the last activation's answer, which holds the host: let go of it.
  ~DriverStep() override { host->pending = nullptr; }

  StandInRoot stand_in;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  vcam::test::LogCapture logs;
  DeviceCheck quick{3, std::chrono::milliseconds(1)};
};

TEST_F(DriverStep, OutsideTheInstallFolderAsksToMoveAndDoesNotActivate) {
  install_driver(host, system(false), quick);
  EXPECT_EQ(host->activations, 0);
  EXPECT_EQ(
      host->taken(),
      (decltype(host->records){{CameraDriver::MoveToApplications, std::string(MOVE_MESSAGE)}}));
}

TEST_F(DriverStep, EveryAnswerBecomesOneStateAndOneLogLine) {
  auto sys = system(true, "14.5");
  struct Case {
    vcam::Activation answer;
    CameraDriver driver;
    std::optional<std::string> message;
    const char* line;
  };
  // The approval row's text belongs to the system version 14.5 set above. A failure's own text is
  // passed on unchanged, while the approval and restart answers come without a text and get one
  // from the step.
  const Case cases[] = {
      {{vcam::Activation::Kind::NeedsApproval, ""},
       CameraDriver::NeedsApproval,
       "Click Open System Settings, then click Allow next to the message about Vantorel.",
       "camera extension: NeedsApproval"},
      {{vcam::Activation::Kind::NeedsReboot, ""},
       CameraDriver::NeedsReboot,
       std::string(REBOOT_MESSAGE),
       "camera extension: NeedsReboot"},
      {{vcam::Activation::Kind::Failed, "the camera daemon is missing from the app: /x"},
       CameraDriver::Failed,
       "the camera daemon is missing from the app: /x",
       "camera extension: Failed"},
  };
  for (const auto& c : cases) {
    logs->clear();
    host->records.clear();
    install_driver(host, sys, quick);
    ASSERT_TRUE(host->pending);
    // The answer is handled on this thread before the call returns, so the state and the log line
    // can be compared at once. The single expected record also shows that nothing was reported
    // while the activation was pending.
    host->pending(c.answer);
    EXPECT_EQ(host->taken(), (decltype(host->records){{c.driver, c.message}}));
    EXPECT_EQ(logs->texts(spdlog::level::info), std::vector<std::string>{c.line});
  }
  EXPECT_EQ(host->activations, 3);
  EXPECT_EQ(REBOOT_MESSAGE,
            std::string("Restart your computer to finish installing Vantorel Camera."));
}

TEST_F(DriverStep, ActivatedStaysReadyWithADeviceAndAsksForARestartWithout) {
  auto sys = system(true);
  host->device = true;
  install_driver(host, sys, quick);
  host->pending({vcam::Activation::Kind::Activated, "ok"});
  // That no second state follows cannot be waited for, so the test gives the device check time to
  // finish and then expects the ready state to be the only record.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(host->taken(), (decltype(host->records){{CameraDriver::Ready, std::nullopt}}));

  host->device = false;
  host->records.clear();
  logs->clear();
  install_driver(host, sys, quick);
  host->pending({vcam::Activation::Kind::Activated, "ok"});
  // Ready is reported first, and the request for a restart follows only when the device has not
  // turned up. That happens later on the runtime, so the test waits for the second record.
  ASSERT_TRUE(vcam::test::settle_until([&] { return host->taken().size() == 2; }));
  EXPECT_EQ(host->taken(), (decltype(host->records){
                               {CameraDriver::Ready, std::nullopt},
                               {CameraDriver::NeedsReboot, std::string(REBOOT_UPDATE_MESSAGE)}}));
  EXPECT_EQ(logs->texts(spdlog::level::warn),
            std::vector<std::string>{"camera extension activated but no device; restart needed"});
}

TEST(Supervision, FiveRestartsWithinAMinuteAfterGrowingPausesThenNoneUntilItStartsOver) {
  Supervision supervision;
  // The times are made up and passed in, which lets the test cover a whole minute without waiting.
  const Supervision::time_point t0{std::chrono::hours(1)};
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const milliseconds pauses[] = {milliseconds(500), seconds(1), seconds(2), seconds(4), seconds(8)};
  // The restarts at seconds 0 to 4 are allowed, each after twice the pause of the one before: half
  // a second, then 1, 2, 4 and 8 seconds.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(supervision.allow_restart(t0 + seconds(i)), pauses[i]) << i;
  EXPECT_FALSE(supervision.allow_restart(t0 + seconds(10)));
  // At second 60 the restart of second 0 no longer counts, and those of seconds 1 to 4 do. This
  // one is again the fifth within the minute, so it gets the fifth pause, and the next request at
  // the same moment is refused.
  EXPECT_EQ(supervision.allow_restart(t0 + seconds(60)), seconds(8))
      << "the first has left the minute; four remain in it";
  EXPECT_FALSE(supervision.allow_restart(t0 + seconds(60)));
  supervision.start_over();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(supervision.allow_restart(t0 + seconds(61)), pauses[i]) << i;
  }
  EXPECT_TRUE(supervision.watch(42));
  EXPECT_FALSE(supervision.watch(42)) << "one watch per daemon";
  supervision.unwatch(42);
  EXPECT_TRUE(supervision.watch(42));
}

// A daemon that ends at once, again and again (as one that finds no PipeWire did): each restart
// waits its pause, so the bound is not spent within one burst.
TEST(DriverSupervision, ADaemonEndingAtOnceIsStartedAgainAfterGrowingPauses) {
  StandInRoot stand_in;
  const auto bundle = stand_in.bundle("Applications/Vantorel.app", "1.0", "x");
  write_file(stand_in.root() / "usr/bin/sw_vers", "#!/bin/sh\necho 14.5\n", true);
  std::shared_ptr<const System> sys =
      macos_system(stand_in.root(), bundle / "Contents/MacOS/vantorel-desktop");
  // With a first pause of 100 ms the second must be at least 200 ms, long enough to tell from the
  // time the step itself takes.
  auto host = std::make_shared<FakeHost>(std::chrono::milliseconds(100));
  host->device = true;
  host->ends_at_once = true;
  install_driver(host, sys, {3, std::chrono::milliseconds(1)});
  std::vector<std::chrono::steady_clock::time_point> asked;
  for (int start = 1; start <= 3; ++start) {
    SCOPED_TRACE(start);
    ASSERT_TRUE(vcam::test::settle_until([&] { return host->activations == start; }));
    asked.push_back(std::chrono::steady_clock::now());
    // The process ids are mere numbers, since this host reports each watched daemon as ended at
    // once. They differ so that each start counts as a new daemon, for a daemon is watched only
    // once.
    host->pending({vcam::Activation::Kind::Activated, "ok", 1000 + start});
  }
  EXPECT_GE(asked[1] - asked[0], std::chrono::milliseconds(100)) << "the first pause";
  EXPECT_GE(asked[2] - asked[1], std::chrono::milliseconds(200)) << "the second, twice as long";
  EXPECT_EQ(host->driver(), CameraDriver::Ready);
  // The watch waiting to start a fourth lets go once the camera is no longer ready.
  host->set_driver(CameraDriver::Failed, std::nullopt);
  host->pending = nullptr;
  // A waiting watch holds the host as well. The count falls to one only when the watch has
  // finished and let go, and by then no fourth activation may have been asked for.
  EXPECT_TRUE(vcam::test::settle_until([&] { return host.use_count() == 1; }));
  EXPECT_EQ(host->activations, 3);
}

// A failed camera's reason quotes only what the daemon watched wrote, never an older line of the
// log.
TEST(DriverSupervision, LastWordsAreOnlyThoseOfTheDaemonWatched) {
  const auto runtime = testproc::make_temp_dir("vantorel-runtime");
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const char* previous = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied before the variable is changed, because the pointer from getenv may no
  // longer be good after setenv.
  const std::string saved = previous != nullptr ? previous : "";
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  const auto log = camera_contract::daemon_log_path().value();
  write_file(log, "io.vantorel.desktop.camera: an old daemon's line\n");
  // The log's size when the watch begins marks where this daemon's words start: what lies before
  // that byte belongs to an earlier one.
  const auto watched_from = fs::file_size(log);
  FakeHost host;
  EXPECT_EQ(host.daemon_last_words(watched_from), "") << "it said nothing";
  std::ofstream(log, std::ios::app) << "io.vantorel.desktop.camera: its own line\n\n";
  // The text added ends with an empty line, which is passed over: the last line that says
  // something is returned, without its line break.
  EXPECT_EQ(host.daemon_last_words(watched_from), "io.vantorel.desktop.camera: its own line");
  write_file(log, "x\n");
  // The log now holds two bytes and is shorter than the remembered position, so nothing in it can
  // be assigned to the watched daemon.
  EXPECT_EQ(host.daemon_last_words(watched_from), "") << "a log cut since is not its";
  if (saved.empty()) {
    unsetenv("XDG_RUNTIME_DIR");
  } else {
    setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  }
  fs::remove_all(runtime);
}

// The watch on a real process: each time the daemon ends the step asks for the camera again after
// its pause (1 ms for this host); the sixth end within the minute leaves the driver "failed", and
// nothing is asked.
TEST_F(DriverStep, ADaemonThatEndsIsActivatedAgainUntilTheBound) {
  auto sys = system(true);
  host->device = true;
  install_driver(host, sys, quick);
  for (int death = 1; death <= 6; ++death) {
    SCOPED_TRACE(death);
    // The first activation comes from the install step and the following ones from the watch, so
    // the count equals the number of daemons started so far.
    ASSERT_TRUE(vcam::test::settle_until([&] { return host->activations == death; }));
    testproc::Process daemon({"sleep", "60"}, "/dev/null");
    host->pending({vcam::Activation::Kind::Activated, "ok", daemon.pid()});
    // The state is checked before the process is killed, so the end that follows always meets a
    // camera that was ready.
    ASSERT_EQ(host->driver(), CameraDriver::Ready);
    ::kill(daemon.pid(), SIGKILL);
  }
  ASSERT_TRUE(vcam::test::settle_until([&] { return host->driver() == CameraDriver::Failed; }));
  const auto last = host->taken().back();
  ASSERT_TRUE(last.second);
  EXPECT_TRUE(last.second->starts_with("Vantorel Camera stopped 6 times within a minute"))
      << *last.second;
  // Gives a seventh request time to appear. Six is the first activation and the five restarts
  // allowed within a minute.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(host->activations, 6) << "asked again past the bound";
}

TEST_F(DriverStep, InstallCommandInEachState) {
  auto sys = system(true, "15.1");
  int exits = 0;
  auto no_dialog = [](const std::string&, const std::string&) { FAIL() << "no dialog expected"; };
  // Waiting for approval: the settings pane opens, nothing else changes.
  host->current = CameraDriver::NeedsApproval;
  // The state was set directly and not through the host's method, so the list of records stays
  // empty and shows whether the command itself reports a state.
  vcam_install(
      host, sys, [&] { ++exits; }, no_dialog, quick);
  EXPECT_EQ(host->activations, 0);
  EXPECT_TRUE(host->taken().empty());
  EXPECT_TRUE(testproc::eventually(
      [&] {
        auto calls = stand_in.calls();
        return !calls.empty() &&
               calls.back() ==
                   "open [x-apple.systempreferences:com.apple.LoginItems-Settings.extension]";
      },
      std::chrono::seconds(5)));
  // Failed or ready: a new activation request.
  for (auto state : {CameraDriver::Failed, CameraDriver::Ready}) {
    host->current = state;
    vcam_install(
        host, sys, [&] { ++exits; }, no_dialog, quick);
  }
  // One request for each of the two states. Neither asks the app to exit, because the copy already
  // runs from the install folder.
  EXPECT_EQ(host->activations, 2);
  EXPECT_EQ(exits, 0);
}

TEST_F(DriverStep, InstallCommandOutsideMovesAndExits) {
  auto sys = system(false);
  int exits = 0;
  vcam_install(
      host, sys, [&] { ++exits; }, [](const std::string&, const std::string&) {}, quick);
  // The app is asked to exit exactly once, since the relaunch script waits for the old copy to end
  // before it starts the new one.
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(host->taken().empty()) << "the driver pair is not changed on this branch";
  EXPECT_TRUE(testproc::eventually(
      [&] {
        auto calls = stand_in.calls();
        return !calls.empty() && calls.back().starts_with("sh ");
      },
      std::chrono::seconds(5)))
      << "the relaunch was started";
  // The marker was copied along with the rest of the bundle, which shows that the move took place
  // and not only the relaunch.
  EXPECT_TRUE(fs::exists(stand_in.root() / "Applications/Vantorel.app/marker"));
}

}  // namespace
}  // namespace desktop::install
