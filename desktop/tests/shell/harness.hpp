// The desktop app as a person meets it, for tests: a private X display (Xvfb) with a system tray
// (trayer), the development front end served on http://localhost:3000, and the real
// `vantorel-desktop` process whose page is driven over the DevTools protocol on a loopback port.
// Windows are found, closed and typed into through the X server, as a window manager or a user
// would; screenshots are taken from the X server too.
#pragma once

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <QWebSocket>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"

namespace shelltest {

namespace fs = std::filesystem;
using nlohmann::json;

// A private X display, with a tray host unless asked otherwise.
class Display {
 public:
  enum class Tray { Running, None };
  explicit Display(Tray tray = Tray::Running);
  ~Display();
  // Starts or stops the tray host (trayer) on this display; `panel` is its colour ("0x000000"),
  // or the default grey when empty.
  void start_tray(const std::string& panel = {});
  void stop_tray();
  // Sets the tray manager's `_NET_SYSTEM_TRAY_COLORS` hint, foreground `rgb` (0xRRGGBB) first, as
  // themed panels do.
  void set_tray_foreground(int rgb) const;
  // Whether a tray host owns this display's system tray selection.
  [[nodiscard]] bool tray_owned() const;
  [[nodiscard]] const std::string& name() const { return name_; }
  // The X ids of visible top-level windows whose title is exactly `title`.
  [[nodiscard]] std::vector<unsigned long> windows(const std::string& title) const;
  // What a window manager does when the user clicks a window's close button.
  void request_close(unsigned long window) const;
  // Focuses `window` and types the keys (xdotool key names).
  void keys(unsigned long window, const std::string& keys) const;
  // Clicks the middle of the tray host (one icon: ours) once no menu is open, and waits until
  // the menu has opened (clicking again after 2 s, five times at most); throws when it does not
  // open.
  void click_tray() const;
  // Whether a menu is open on the screen.
  [[nodiscard]] bool menu_open() const;
  void key(const std::string& keys) const;
  // Saves the whole screen as PNG under the build's artefact folder; returns the path.
  fs::path screenshot(const std::string& name) const;
  // The tray host's window on the screen: x, y, width, height.
  [[nodiscard]] std::array<int, 4> tray_geometry() const;
  // The pointer to a point of the screen, and a click of its left button there.
  void point(int x, int y) const;
  void click(int x, int y) const;
  // Raises the windows of class `window_class` above the others (there is no window manager to
  // keep a panel on top).
  void raise(const std::string& window_class) const;
  void move(unsigned long window, int x, int y) const;

 private:
  // Runs an X client on this display; its standard output.
  std::string x(std::vector<std::string> argv) const;

  fs::path dir_;
  std::string name_;
  std::unique_ptr<testproc::Process> xvfb_, tray_;
};

// Serves web/dev on 127.0.0.1:`port`.
class StaticServer {
 public:
  StaticServer(int port, const fs::path& dir, const fs::path& log);
  [[nodiscard]] int port() const { return port_; }

 private:
  int port_;
  std::unique_ptr<testproc::Process> process_;
};

// A DevTools-protocol client on the app's page target.
class Page {
 public:
  explicit Page(int debug_port);
  // Evaluates `expression` (awaiting a promise) and returns its JSON value.
  // As a click would (the user's gesture), unless `user_gesture` is false.
  json eval(const std::string& expression, bool user_gesture = true);
  // `invoke` through the page's bridge: {"ok": bool, "value": <reply or error>}.
  json invoke(const std::string& command, const std::string& args_json = "{}");
  std::string screenshot_png();
  // Navigates as the user or the app would (not as the page: any scheme) and waits until the new
  // document has loaded.
  void navigate(const std::string& url);

 private:
  json send(const std::string& method, json params);
  QWebSocket socket_;
  int next_id_ = 1;
  std::vector<json> incoming_;
};

struct AppOptions {
  std::string web_url;
  std::vector<std::string> env;  // further NAME=value entries (replacing the launch's own)
  std::string executable = VANTOREL_DESKTOP_BIN;
  std::vector<std::string> wrapper;  // runs the app through this command line (e.g. setpriv …)
};

// One run of `vantorel-desktop`, with its own configuration, data and runtime folders.
class App {
 public:
  App(const Display& screen, const fs::path& home, AppOptions options);
  ~App();
  // Waits until the page has loaded and its bridge answers.
  Page& page();
  // Drops the page connection: the next `page()` connects to whatever process now answers on this
  // app's debugging port (the new version after an update).
  void forget_page() { page_.reset(); }
  [[nodiscard]] testproc::Process& process() { return *process_; }
  [[nodiscard]] std::string log() const { return process_->output(); }
  [[nodiscard]] const fs::path& home() const { return home_; }
  [[nodiscard]] std::vector<std::string> opened_urls() const;

 private:
  fs::path home_;
  int debug_port_;
  std::unique_ptr<testproc::Process> process_;
  std::unique_ptr<Page> page_;
};

using testproc::read_file;

// Records every "vcam-status" payload and "tray-command" the page receives, as JSON texts in
// `window.__status` and `window.__tray`.
void record_events(Page& page);
std::vector<std::string> recorded(Page& page, const char* list);
// Whether the development front end has pushed its own session record back to the app (it does
// after acting on a tray command), within 10 s.
bool front_end_pushed_its_record(Page& page);

// A headless Wayland compositor whose windows a test can list and close: sway, whose IPC does
// both (a close is the compositor's own request, as from a title bar). Sway refuses to run as root;
// under root it runs as "nobody".
class Compositor {
 public:
  explicit Compositor(const fs::path& dir);
  ~Compositor();
  // What points an app at this compositor (and away from any X display).
  [[nodiscard]] std::vector<std::string> app_env() const;
  // The titles of the windows shown now.
  [[nodiscard]] std::vector<std::string> windows() const;
  // Asks the window titled `title` to close.
  void close(const std::string& title) const;
  // What points another client (a panel, a screenshot) at this compositor.
  [[nodiscard]] std::vector<std::string> client_env() const;
  // The whole output, saved among the test artefacts.
  [[nodiscard]] fs::path screenshot(const std::string& name) const;
  // The pointer (a virtual one: the compositor has none) to a point of the output, and a click of
  // its left button there.
  void point(int x, int y);
  void click(int x, int y);
  static constexpr int WIDTH = 1600, HEIGHT = 1000;

 private:
  [[nodiscard]] std::string msg(std::vector<std::string> args) const;
  void pointer(const std::vector<std::string>& command);
  fs::path dir_, runtime_;
  std::unique_ptr<testproc::Process> sway_, pointer_;
};

// A stand-in StatusNotifierItem panel (a watcher that counts as its host) on a private session bus.
// What it reads of the app's item is what a panel shows.
class Panel {
 public:
  // Whether the bus lets apps own names such as a StatusNotifierItem's (a policy may refuse them).
  enum class ItemNames { Allowed, Refused };
  // When the watcher starts: with the bus, or when `serve` is called (a panel that comes late).
  enum class Watcher { Now, Later };
  explicit Panel(const fs::path& dir, ItemNames names = ItemNames::Allowed,
                 Watcher watcher = Watcher::Now);
  // Starts the watcher, counting as its host or with no host until `register_host`.
  void serve(bool hosted = true);
  void register_host() const;
  // The entry that points an app at this bus.
  [[nodiscard]] std::string bus_env() const { return "DBUS_SESSION_BUS_ADDRESS=" + address_; }
  // The item: icon, tooltip, status and the menu's layout (see sni_host.py); throws when there is
  // not exactly one.
  [[nodiscard]] json read() const;
  void click(int id) const;
  void activate(int x, int y) const;

 private:
  [[nodiscard]] std::string host(std::vector<std::string> args) const;
  fs::path dir_;
  std::string address_;
  std::unique_ptr<testproc::Process> bus_, watcher_;
};

// Processes whose executable lies below `folder`, with that executable.
std::vector<std::pair<pid_t, fs::path>> running_from(const fs::path& folder);

// The pid of a process running `exe` (looked for below `folder`, by default the executable's own
// folder), or 0.
pid_t pid_running(const fs::path& exe, const fs::path& folder = {});

// Ends every process running from below `folder` (SIGTERM, then SIGKILL): copies the app started
// by itself (relaunched, updated, its camera daemon) are not children of a test.
void stop_running_from(const fs::path& folder);

// Makes a copy of the built bundle say it is `version` (its Info.plist).
void set_bundle_version(const fs::path& bundle, const std::string& version);

// The X display every test of the program uses (with a tray host), set up once.
extern Display* display;

// A fresh folder for one test's app (config, data, runtime, stand-in programs).
fs::path fresh_home(const std::string& name);

// The environment entries that point an app at `home`.
std::vector<std::string> home_env(const fs::path& home);

// Everything a launch of the app in a test needs: `home_env`, the display, and the sanitizer
// settings the app runs with.
std::vector<std::string> launch_env(const fs::path& home, const Display& screen);

}  // namespace shelltest
