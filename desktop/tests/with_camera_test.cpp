// The launcher's decisions, on stand-in systems: desktop entries read as the desktop reads them,
// the camera feature merged into what a browser enables, a single-instance program caught, and
// what starts (or why nothing does) for each kind of program and state of the camera.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/process.hpp"
#include "with_camera/call_apps.hpp"
#include "with_camera/desktop_entries.hpp"
#include "with_camera/launcher.hpp"
#include "with_camera/menu_entries.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop::with_camera;
using Args = std::vector<std::string>;
using testproc::read_file;

// The parent folders come first because std::ofstream does not make them, and an existing file is
// cut to the new text. The stream is a temporary, closed at the end of its statement, so the file
// is complete before its mode changes. An executable file gets exactly the owner's read, write and
// execute bits.
void write(const fs::path& path, const std::string& text, bool executable = false) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace);
}

TEST(WithCamera, ExecLinesExpandAsTheDesktopExpandsThem) {
  struct Row {
    const char* name;
    const char* exec;
    Args args;
    Args expected;
  };
  // Field codes differ in how many arguments they yield. %U gives one for each address and
  // disappears when there are none, %f takes only the first file, and %i becomes two, "--icon" and
  // the name. %c inside "--name=%c" stays within its argument, so "Some App" is not split at its
  // space. A backslash escapes only inside quotes: \"hi\" loses its backslashes, while the
  // unquoted \$HOME keeps its own. The Flatpak markers @@u and @@ are dropped, but
  // --file-forwarding stays.
  const Row rows[] = {
      {"a list of addresses",
       "/usr/bin/chromium %U",
       {"https://a", "https://b"},
       {"/usr/bin/chromium", "https://a", "https://b"}},
      {"no address", "/usr/bin/chromium %U", {}, {"/usr/bin/chromium"}},
      {"one file of several", "viewer %f", {"a", "b"}, {"viewer", "a"}},
      {"quotes and escapes",
       R"("/opt/My App/run" --title="say \"hi\"" \$HOME)",
       {},
       {"/opt/My App/run", R"(--title=say "hi")", "\\$HOME"}},
      {"icon, name, file and a percent",
       "app %i --name=%c --from %k 100%%",
       {},
       {"app", "--icon", "icon-name", "--name=Some App", "--from", "/apps/x.desktop", "100%"}},
      {"deprecated codes", "app %d %D %n %N %v %m -x", {}, {"app", "-x"}},
      {"Flatpak's forwarding",
       "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=chromium --file-forwarding "
       "org.chromium.Chromium @@u %U @@",
       {"https://a"},
       {"/usr/bin/flatpak", "run", "--branch=stable", "--arch=x86_64", "--command=chromium",
        "--file-forwarding", "org.chromium.Chromium", "https://a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The entry is built in memory, so nothing is read from disk: file supplies %k, name supplies
    // %c and icon supplies %i in the row that uses them.
    const DesktopEntry entry{.file = "/apps/x.desktop",
                             .id = "x.desktop",
                             .name = "Some App",
                             .icon = "icon-name",
                             .exec = row.exec};
    const auto argv = exec_argv(entry, row.args);
    ASSERT_TRUE(argv) << argv.error().message;
    EXPECT_EQ(*argv, row.expected);
  }
  // A quote that is never closed is an error, not a shorter command line.
  EXPECT_FALSE(exec_argv({.id = "x.desktop", .exec = "app \"open"}, {}));
  // This entry has no exec line at all, so the refusal must name the D-Bus case, which the user
  // can act on.
  const auto dbus_only = exec_argv({.id = "org.x.App.desktop", .dbus_activatable = true}, {});
  ASSERT_FALSE(dbus_only);
  EXPECT_EQ(dbus_only.error().message,
            "org.x.App.desktop is started only over D-Bus, so nothing can be passed to it");
}

TEST(WithCamera, EntriesAreFoundByIdInTheUsersAndTheSystemsFolders) {
  const auto dir = testproc::make_temp_dir("with-camera-entries");
  // The same id stands in two folders with different names, so the name that comes back tells
  // which file was read.
  write(dir / "home/applications/chromium.desktop", "[Desktop Entry]\nName=Mine\nExec=mine %U\n");
  write(dir / "system/applications/chromium.desktop",
        "[Desktop Entry]\nName=Chromium\nExec=chromium %U\n");
  write(dir / "flatpak/applications/org.chromium.Chromium.desktop",
        "[Desktop Entry]\nName=Chromium\nExec=flatpak run org.chromium.Chromium @@u %U @@\n"
        "DBusActivatable=true\n");
  // The action's group stands before the main one on purpose: a reader that took the first Exec it
  // met would return "wrong". "K\sApp" also checks that the escape \s is decoded to a space.
  write(dir / "system/applications/kde/org.kde.app.desktop",
        "[Desktop Action x]\nExec=wrong\n[Desktop Entry]\nName=K\\sApp\nExec=kapp\n");
  // The order of this list is the order of precedence, with the user's folder ahead of the
  // system's.
  const std::vector<fs::path> dirs{dir / "home/applications", dir / "system/applications",
                                   dir / "flatpak/applications"};
  EXPECT_EQ(find_entry("chromium.desktop", dirs)->name, "Mine");  // the user's own comes first
  EXPECT_TRUE(find_entry("org.chromium.Chromium.desktop", dirs)->dbus_activatable);
  // A subfolder becomes part of the id, its slash turned into a dash: kde/org.kde.app.desktop is
  // asked for as kde-org.kde.app.desktop.
  const auto nested = find_entry("kde-org.kde.app.desktop", dirs);
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->name, "K App");
  EXPECT_EQ(nested->exec, "kapp");
  EXPECT_FALSE(find_entry("missing.desktop", dirs));
  // Four files were written but two share the id chromium.desktop, so the list holds three
  // entries: a hidden duplicate is not listed again.
  EXPECT_EQ(all_entries(dirs).size(), 3u);
  fs::remove_all(dir);
}

TEST(WithCamera, TheFeatureJoinsWhatTheProgramEnablesAlready) {
  struct Row {
    const char* name;
    Args argv, expected;
  };
  // The flag is put right after the program when there is none, so it precedes the addresses.
  // Otherwise the feature is appended to the last --enable-features, since a later one replaces an
  // earlier one: A and B become A and "B,WebRtcPipeWireCamera". An empty list gains no leading
  // comma, and a feature already there is not repeated. For a Flatpak the flag goes after the app
  // id, because anything before it would be read by flatpak itself.
  const Row rows[] = {
      {"none yet",
       {"chromium", "https://a"},
       {"chromium", "--enable-features=WebRtcPipeWireCamera", "https://a"}},
      {"the user's own kept",
       {"chromium", "--enable-features=X,Y", "https://a"},
       {"chromium", "--enable-features=X,Y,WebRtcPipeWireCamera", "https://a"}},
      {"the last one is the one read",
       {"chromium", "--enable-features=A", "--enable-features=B"},
       {"chromium", "--enable-features=A", "--enable-features=B,WebRtcPipeWireCamera"}},
      {"there already",
       {"chromium", "--enable-features=WebRtcPipeWireCamera,X"},
       {"chromium", "--enable-features=WebRtcPipeWireCamera,X"}},
      {"an empty list",
       {"chromium", "--enable-features="},
       {"chromium", "--enable-features=WebRtcPipeWireCamera"}},
      {"after a Flatpak's app id",
       {"flatpak", "run", "--branch=stable", "org.chromium.Chromium", "https://a"},
       {"flatpak", "run", "--branch=stable", "org.chromium.Chromium",
        "--enable-features=WebRtcPipeWireCamera", "https://a"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(with_feature(row.argv, PIPEWIRE_CAMERA_FEATURE), row.expected);
  }
  // An explicit --command decides the program, whatever the app id says. Without one, as in the
  // next check, the name comes from the last part of the id in lower case.
  EXPECT_EQ(target_of({"flatpak", "run", "--command=chromium", "org.chromium.Chromium"}).program,
            "chromium");
  EXPECT_EQ(target_of({"flatpak", "run", "com.slack.Slack"}).program, "slack");
  // Reaching the program behind env means passing over the assignment A=1 and also the option -u
  // together with its operand B, which would otherwise be taken for the program.
  EXPECT_EQ(target_of({"env", "A=1", "-u", "B", "/usr/bin/zoom"}).program, "/usr/bin/zoom");
  EXPECT_TRUE(target_of({"/snap/bin/signal-desktop"}).snap);
}

// A program the table does not name is told by its own files; a single-instance lock is read.
TEST(WithCamera, UnknownProgramsAreToldByTheirFilesAndRunningInstancesByTheirLock) {
  const auto dir = testproc::make_temp_dir("with-camera-kinds");
  // The program files are empty, so their contents can tell nothing. The kind must come from what
  // lies beside them: resources/app.asar or chrome_100_percent.pak. The plain folder has neither
  // and falls back to V4L2.
  write(dir / "electron-app/app", "", true);
  write(dir / "electron-app/resources/app.asar", "");
  write(dir / "chromium-build/browser", "", true);
  write(dir / "chromium-build/chrome_100_percent.pak", "");
  write(dir / "plain/reader", "", true);
  fs::create_directories(dir / "bin");
  // The marker lies beside the link's target and not in bin, so the link has to be resolved before
  // the program's folder is searched.
  fs::create_symlink(dir / "electron-app/app", dir / "bin/app");
  EXPECT_EQ(kind_of(dir / "bin/app"), Kind::ChromiumFeature);
  EXPECT_EQ(kind_of(dir / "chromium-build/browser"), Kind::ChromiumFeature);
  EXPECT_EQ(kind_of(dir / "plain/reader"), Kind::V4l2);
  EXPECT_EQ(kind_of("/usr/bin/zoom"), Kind::V4l2);
  EXPECT_EQ(kind_of("discord"), Kind::V4l2);  // Electron, but its camera is its own native code
  EXPECT_EQ(kind_of("firefox-esr"), Kind::Firefox);

  // The array starts zeroed and gethostname is given one byte less than its size, so the last byte
  // stays null even if the name is cut short, and data() can be read as a C string.
  std::array<char, 256> host{};
  ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
  fs::create_directories(dir / "profile");
  // The lock is a symbolic link whose target is the text "host-pid" and names no real file, so it
  // has to be read as a link and not followed. The test's own process id is used because that
  // process is certainly alive.
  fs::create_symlink(std::string(host.data()) + "-" + std::to_string(::getpid()),
                     dir / "profile/SingletonLock");
  EXPECT_EQ(running_instance(dir / "profile"), ::getpid());
  fs::remove(dir / "profile/SingletonLock");
  // The process id is still that of a live process here, so only the host part can make the lock
  // be ignored.
  fs::create_symlink(std::string("elsewhere-") + std::to_string(::getpid()),
                     dir / "profile/SingletonLock");
  EXPECT_EQ(running_instance(dir / "profile"), std::nullopt) << "another machine's lock";
  fs::remove(dir / "profile/SingletonLock");
  EXPECT_EQ(running_instance(dir / "profile"), std::nullopt);
  fs::remove_all(dir);
}

// What starts, on a stand-in system whose camera, daemon and programs each row sets.
TEST(WithCamera, ThePlanStartsTheProgramSoItSeesTheCameraOrNothingAtAll) {
  const auto dir = testproc::make_temp_dir("with-camera-plan");
  write(dir / "daemon", "", true);
  // The file only serves to make the chromium folder, which has to exist before a row can put a
  // SingletonLock link in it.
  write(dir / "config/chromium/.keep", "");
  // Each row names what differs from a system where the camera is up and everything is there.
  struct Row {
    const char* name;
    Args request;
    Args argv;         // empty: nothing starts
    const char* said;  // in the plan's notes, or in the refusal
    bool camera_up = true, daemon = true, daemon_brings_it_up = false, layer = true, bwrap = true,
         namespaces = true, chromium_running = false;
  };
  // bwrap applies these options in order. The whole root is bound first, then a fresh /dev is laid
  // over it, which hides the real cameras, and only then are single devices put back. /dev/null
  // stands at /dev/video0. The -try forms pass over a device the machine lacks, and "--" ends
  // bwrap's own options so that the rest is the command it runs.
  const Args in_namespace{"/bin/bwrap",
                          "--dev-bind",
                          "/",
                          "/",
                          "--dev",
                          "/dev",
                          "--dev-bind",
                          "/dev/null",
                          "/dev/video0",
                          "--dev-bind-try",
                          "/dev/dri",
                          "/dev/dri",
                          "--dev-bind-try",
                          "/dev/snd",
                          "/dev/snd",
                          "--dev-bind-try",
                          "/dev/shm",
                          "/dev/shm",
                          "--",
                          "/bin/pw-v4l2",
                          "zoom"};
  // Designated initializers must follow the order of the fields, and a field left out keeps its
  // default. A reader loses the bwrap wrapper in two ways, refused namespaces or no bwrap on the
  // system, and then starts under pw-v4l2 alone. A missing layer starts nothing.
  const Row rows[] = {
      {.name = "a browser",
       .request = {"chromium", "https://meet.example"},
       .argv = {"chromium", "--enable-features=WebRtcPipeWireCamera", "https://meet.example"},
       .said = "with its PipeWire camera feature"},
      {.name = "a browser already running",
       .request = {"chromium"},
       .said = "Chromium is already running (process ",
       .chromium_running = true},
      {.name = "a V4L2 reader",
       .request = {"zoom"},
       .argv = in_namespace,
       .said = "its only camera is Vantorel Camera"},
      {.name = "a V4L2 reader without namespaces",
       .request = {"zoom"},
       .argv = {"/bin/pw-v4l2", "zoom"},
       .said = "this system refuses user namespaces",
       .namespaces = false},
      {.name = "no V4L2 layer",
       .request = {"zoom"},
       .said = "install the package pipewire-v4l2",
       .layer = false},
      {.name = "the camera down, its daemon brings it up",
       .request = {"zoom"},
       .argv = {"/bin/pw-v4l2", "zoom"},
       .said = "Vantorel Camera was not running: it was started.",
       .camera_up = false,
       .daemon_brings_it_up = true,
       .bwrap = false},
      {.name = "the camera down and not coming up",
       .request = {"chromium"},
       .said = "Vantorel Camera did not come up within 0 s. Nothing was started.",
       .camera_up = false},
      {.name = "the camera not installed",
       .request = {"chromium"},
       .said = "Vantorel Camera is not installed",
       .camera_up = false,
       .daemon = false},
      {.name = "a Flatpak V4L2 reader",
       .request = {"flatpak", "run", "us.zoom.Zoom"},
       .said = "runs in a Flatpak"},
      {.name = "Firefox",
       .request = {"firefox", "https://meet.example"},
       .argv = {"firefox", "--new-instance", "--profile", "PROFILE", "https://meet.example"},
       .said = "in a profile of Vantorel's own"},
      {.name = "Firefox as a snap",
       .request = {"env", "/snap/bin/firefox"},
       .said = "set media.webrtc.camera.allow-pipewire to true in its about:config instead"},
      {.name = "no such program",
       .request = {"nothing-here"},
       .said = "there is no program nothing-here on PATH"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Both camera callbacks below hold this variable by reference: starting the daemon changes it,
    // and the next question about the serial sees the change.
    bool up = row.camera_up;
    System system;
    // The path no-daemon is never created, which is how a row says that the camera is not
    // installed.
    system.daemon = row.daemon ? dir / "daemon" : dir / "no-daemon";
    system.config_home = dir / "config";
    system.data_home = dir / "data";
    system.camera_serial = [&]() -> std::optional<std::string> {
      if (up) return "57";
      return std::nullopt;
    };
    // The start reports success even in rows where the camera stays down, so the plan has to judge
    // by the serial and not by this result.
    system.start_daemon = [&]() -> vcam::Expected<> {
      up = row.daemon_brings_it_up;
      return {};
    };
    // The return type is spelled out because the branches return both string literals and a
    // std::string. Any name not listed counts as installed under /usr/bin, whatever the machine
    // running the test has.
    system.find_program = [&](const std::string& name) -> fs::path {
      if (name == "pw-v4l2") return row.layer ? "/bin/pw-v4l2" : "";
      if (name == "bwrap") return row.bwrap ? "/bin/bwrap" : "";
      if (name == "nothing-here") return "";
      return "/usr/bin/" + name;
    };
    system.user_namespaces = [&] { return row.namespaces; };
    // A row whose camera stays down waits 0 ms, which keeps the test quick and gives the "within 0
    // s" in its refusal. The row whose daemon helps gets a full second.
    system.camera_wait = std::chrono::milliseconds(row.daemon_brings_it_up ? 1000 : 0);
    // The rows share one config folder, so the lock left by the running browser's row would make
    // later browser rows refuse too. Removing a link that is not there is no error.
    fs::remove(dir / "config/chromium/SingletonLock");
    if (row.chromium_running) {
      std::array<char, 256> host{};
      ASSERT_EQ(::gethostname(host.data(), host.size() - 1), 0);
      fs::create_symlink(std::string(host.data()) + "-" + std::to_string(::getpid()),
                         dir / "config/chromium/SingletonLock");
    }
    const auto plan = plan_launch(row.request, system);
    if (row.argv.empty()) {
      ASSERT_FALSE(plan) << testing::PrintToString(plan->argv);
      EXPECT_NE(plan.error().message.find(row.said), std::string::npos) << plan.error().message;
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message;
    auto expected = row.argv;
    // The profile lies under a temporary folder known only at run time, so the rows hold the word
    // PROFILE and it is replaced here.
    std::replace(expected.begin(), expected.end(), std::string("PROFILE"),
                 (dir / "data/io.vantorel.desktop/firefox").string());
    EXPECT_EQ(plan->argv, expected);
    std::string notes;
    for (const auto& note : plan->notes) notes += note + "\n";
    EXPECT_NE(notes.find(row.said), std::string::npos) << notes;
    // Rows started through pw-v4l2, directly or inside bwrap, must carry the camera's serial in
    // their environment: serial 57 gives PIPEWIRE_V4L2_TARGET=57. The two browsers reach the
    // camera by a feature or a preference instead, so they are left out of this check.
    if (row.argv.front() != "chromium" && row.argv.front() != "firefox") {
      EXPECT_EQ(plan->env, Args{"PIPEWIRE_V4L2_TARGET=57"});
    }
  }
  // Firefox's profile: the preference on, the user's own lines in it kept, once.
  std::ofstream(dir / "data/io.vantorel.desktop/firefox/user.js", std::ios::trunc)
      << "user_pref(\"browser.startup.homepage\", \"https://a\");\n"
      << "user_pref(\"media.webrtc.camera.allow-pipewire\", false);\n";
  // The test does not make the profile folder itself; writing user.js above relies on the Firefox
  // row's plan having made it. The whole file is compared afterwards, so the line set to false
  // must be replaced, not followed by a second one, and the homepage line must survive.
  ASSERT_TRUE(prepare_firefox_profile(dir / "data"));
  EXPECT_EQ(read_file(dir / "data/io.vantorel.desktop/firefox/user.js"),
            "user_pref(\"browser.startup.homepage\", \"https://a\");\n"
            "user_pref(\"media.webrtc.camera.allow-pipewire\", true);\n");
  fs::remove_all(dir);
}

// "<App> with Vantorel Camera" in a home with Chromium, Firefox, a Zoom-like V4L2 reader, a mail
// client in Chat and a Flatpak export: entries for the known apps only, valid, each starting its
// app through the launcher; one the user asks for; each going with its app; all going with the
// marker.
TEST(WithCamera, TheMenuGetsAnEntryWithTheCameraForEachCallAppAndLosesItWithTheApp) {
  const auto dir = testproc::make_temp_dir("with-camera-menu");
  const auto user = dir / "home/applications";
  const auto system = dir / "system/applications";
  const auto flatpak = dir / "flatpak/exports/share/applications";
  write(system / "chromium.desktop",
        "[Desktop Entry]\nType=Application\nName=Chromium\nIcon=chromium\n"
        "Exec=/usr/bin/chromium %U\nCategories=Network;WebBrowser;\n");
  write(system / "firefox-esr.desktop",
        "[Desktop Entry]\nType=Application\nName=Firefox ESR\nIcon=firefox-esr\n"
        "Exec=/usr/lib/firefox-esr/firefox-esr %u\nCategories=Network;WebBrowser;\n");
  write(user / "Zoom.desktop",
        "[Desktop Entry]\nType=Application\nName=Zoom\nIcon=Zoom\nExec=zoom %U\n"
        "Categories=Network;VideoConference;\n");
  write(system / "thunderbird.desktop",
        "[Desktop Entry]\nType=Application\nName=Thunderbird\nIcon=thunderbird\n"
        "Exec=thunderbird %u\nCategories=Network;Email;Chat;\n");
  write(flatpak / "org.chromium.Chromium.desktop",
        "[Desktop Entry]\nType=Application\nName=Chromium (Flatpak)\nIcon=org.chromium.Chromium\n"
        "Exec=/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=/app/bin/chromium "
        "--file-forwarding org.chromium.Chromium @@u %U @@\nCategories=Network;WebBrowser;\n");
  // The user's folder is both where entries are written and the first one searched. Later
  // refreshes therefore meet the entries made here and must not make further entries from them.
  const MenuPlaces places{
      .launcher = "/home/u/Applications/Vantorel.app/Contents/MacOS/vantorel-desktop",
      .applications = user,
      .config = dir / "config/io.vantorel.desktop",
      .dirs = {user, system, flatpak}};
  const auto ours = [&](const std::string& id) { return user / (MENU_ENTRY_PREFIX + id); };

  auto change = refresh_menu_entries(places);
  ASSERT_TRUE(change) << change.error().message;
  // The order in which entries are reported does not matter, so they are sorted before comparing.
  // Sorting is by byte, which puts the capital Z of Zoom.desktop before the small letters.
  std::ranges::sort(change->written);
  EXPECT_EQ(change->written,
            (Args{std::string(MENU_ENTRY_PREFIX) + "Zoom.desktop",
                  std::string(MENU_ENTRY_PREFIX) + "chromium.desktop",
                  std::string(MENU_ENTRY_PREFIX) + "firefox-esr.desktop",
                  std::string(MENU_ENTRY_PREFIX) + "org.chromium.Chromium.desktop"}));
  EXPECT_FALSE(fs::exists(ours("thunderbird.desktop"))) << "a mail client only when asked for";
  for (const auto& id : change->written) {
    SCOPED_TRACE(id);
    // The path is handed over as $0, so the shell never parses it as part of the script. The
    // validator's messages are captured with its exit code, so "rc=0" alone means it had nothing
    // to say, not even a warning.
    EXPECT_EQ(testproc::capture({"sh", "-c", "desktop-file-validate \"$0\" 2>&1; echo rc=$?",
                                 (user / id).string()}),
              "rc=0\n");
  }
  // Each starts its app through the launcher, with what it is given.
  const auto entry = read_entry(ours("chromium.desktop"), "x.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, "Chromium with Vantorel Camera");
  EXPECT_EQ(entry->icon, "chromium");
  EXPECT_EQ(*exec_argv(*entry, {"https://meet.example"}),
            (Args{places.launcher.string(), "--with-camera", "chromium.desktop",
                  "https://meet.example"}));
  // With no address given, the argument list ends at the id, with no empty argument left over.
  EXPECT_EQ(*exec_argv(*read_entry(ours("Zoom.desktop"), "z.desktop"), {}),
            (Args{places.launcher.string(), "--with-camera", "Zoom.desktop"}));
  // Nothing changes when nothing changed.
  EXPECT_TRUE(refresh_menu_entries(places)->written.empty());

  // The mail client, asked for; an app of another kind is refused.
  write(system / "gimp.desktop",
        "[Desktop Entry]\nType=Application\nName=GIMP\nExec=gimp %U\nCategories=Graphics;\n");
  // The refusal goes by the entry's categories: this app lists only Graphics, whereas the mail
  // client also lists Chat and so can be asked for.
  EXPECT_FALSE(ask_for_menu_entry(places, "gimp.desktop"));
  ASSERT_TRUE(ask_for_menu_entry(places, "thunderbird.desktop"));
  EXPECT_TRUE(fs::exists(ours("thunderbird.desktop")));

  // An app that goes takes its entry along; the user's own files are never touched.
  write(user / (std::string(MENU_ENTRY_PREFIX) + "mine.desktop"), "[Desktop Entry]\nName=Mine\n");
  // Only the app's own entry is deleted here. Its counterpart with the launcher has to be found
  // and removed by the refresh.
  fs::remove(system / "chromium.desktop");
  change = refresh_menu_entries(places);
  // The exact list also shows that the mail client's entry, once asked for, outlasts a refresh,
  // and that mine.desktop is kept although it bears the prefix. The prefix alone is thus not
  // enough for a file to be removed.
  EXPECT_EQ(change->removed, Args{std::string(MENU_ENTRY_PREFIX) + "chromium.desktop"});
  EXPECT_TRUE(fs::exists(user / (std::string(MENU_ENTRY_PREFIX) + "mine.desktop")));

  // The marker removes them all and writes none.
  write(places.config / MENU_ENTRIES_OFF, "");
  change = refresh_menu_entries(places);
  // Four entries were written at first, the mail client made five, and the removed browser leaves
  // four. The user's mine.desktop is not among them. The marker is an empty file, so its presence
  // is what counts.
  EXPECT_EQ(change->removed.size(), 4u);
  EXPECT_TRUE(change->written.empty());
  for (const char* id : {"Zoom.desktop", "firefox-esr.desktop", "org.chromium.Chromium.desktop",
                         "thunderbird.desktop"}) {
    EXPECT_FALSE(fs::exists(ours(id))) << id;
  }
  fs::remove_all(dir);
}

}  // namespace
