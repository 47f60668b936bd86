/*
 * Starts the programs a desktop shell test needs as child processes and drives them from outside
 * through command-line tools, Xlib and a DevTools socket. The display, static server, compositor
 * and panel poll for an outward sign of readiness after starting their process, and throw with its
 * output when the sign stays away. What one part learns, such as a display name, bus address or
 * runtime folder, reaches the app as NAME=value entries: home_env gives the base, launch_env adds
 * to it and App merges in the test's own. App's constructor does not wait for the app; the first
 * call of page() does. Destructors that stop several processes stop clients before their server.
 */
#include "harness.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/livekit_server.hpp"

namespace shelltest {

// Starts null, and nothing below reads it: the functions take the display they work on as an
// argument or as `this`. The test program has to set it before its tests use it.
Display* display = nullptr;
namespace {

using namespace std::chrono_literals;

// Lets a window title stand as literal text inside a pattern: "a.b (1)" becomes "a\.b \(1\)". In
// the replacement, `$&` is the matched character and the backslash before it is copied as it is.
std::string regex_escape(const std::string& text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// GET http://127.0.0.1:port/path, body only; empty when nothing answers within 2 s.
std::string http_get(int port, const std::string& path) {
  // Qt answers network requests asynchronously, so a local event loop turns this one into a
  // blocking call.
  QNetworkAccessManager network;
  QNetworkRequest request(
      QUrl(QString::fromStdString("http://127.0.0.1:" + std::to_string(port) + path)));
  // The loop below ends on `finished` alone. A timeout aborts the request, which also emits
  // `finished`, so a silent server cannot hold the caller for good.
  request.setTransferTimeout(2000);
  QNetworkReply* reply = network.get(request);
  QEventLoop loop;
  QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
  loop.exec();
  const std::string body =
      reply->error() == QNetworkReply::NoError ? reply->readAll().toStdString() : std::string();
  reply->deleteLater();
  return body;
}

// The services a test starts die with the test program, even when ctest kills it on a timeout, so
// the next test finds the display and port 3000 free.
std::vector<std::string> tied(std::vector<std::string> argv) {
  // setpriv sets the death signal and then becomes the command itself, so the process handle
  // refers to the service and not to a wrapper. The "--" keeps setpriv from reading the service's
  // options as its own.
  argv.insert(argv.begin(), {"setpriv", "--pdeathsig", "KILL", "--"});
  return argv;
}

// "key a b c": xdotool's key command with one argument per key name.
std::vector<std::string> key_argv(const std::string& keys) {
  // Splits at white space: "ctrl+a Return" gives {"key", "ctrl+a", "Return"}. Callers put the
  // program name, and any xdotool command that must run first, in front.
  std::vector<std::string> argv{"key"};
  std::istringstream words(keys);
  for (std::string key; words >> key;) argv.push_back(key);
  return argv;
}

}  // namespace

// DISPLAY is what ties the client to this server, so `name_` must be known before the first call.
std::string Display::x(std::vector<std::string> argv) const {
  return testproc::capture(std::move(argv), {"DISPLAY=" + name_});
}

Display::Display(Tray tray) {
  dir_ = testproc::make_temp_dir("vantorel-x");
  const auto& dir = dir_;
  // With -displayfd, Xvfb picks a free display number itself and writes it to standard output, so
  // displays running side by side do not collide. -noreset matters because most clients here are
  // short-lived: without it the server would reset itself whenever its last client left.
  xvfb_ =
      std::make_unique<testproc::Process>(tied({"Xvfb", "-displayfd", "1", "-screen", "0",
                                                "1600x1000x24", "-nolisten", "tcp", "-noreset"}),
                                          (dir / "xvfb.log").string());
  std::smatch number;
  // The newline after the digits is required, so a number that has only been read in part is not
  // taken: "9" does not match yet, "99\n" does and gives ":99".
  const std::regex line(R"((^|\n)(\d+)\n)");
  if (!testproc::eventually(
          [&] {
            const auto out = xvfb_->output();
            if (!std::regex_search(out, number, line)) return false;
            // `number` points into `out`, so the name is built before `out` goes out of scope.
            name_ = ":" + number[2].str();
            return true;
          },
          20s)) {
    throw std::runtime_error("Xvfb did not start:\n" + xvfb_->output());
  }
  if (tray == Tray::Running) start_tray();
}

void Display::start_tray(const std::string& panel) {
  // The panel's width follows its contents (--widthtype request), so its place on the screen
  // changes as icons come and go.
  std::vector<std::string> argv{"trayer",      "--edge",  "top",      "--align", "right",
                                "--widthtype", "request", "--height", "40"};
  if (panel.empty()) {
    argv.insert(argv.end(), {"--transparent", "false"});
  } else {
    // A see-through panel, fully tinted: the colour asked for.
    argv.insert(argv.end(), {"--transparent", "true", "--alpha", "0", "--tint", panel});
  }
  // A tray host that is already running has to be stopped with stop_tray first: the new process
  // starts before the assignment drops the old one, and the selection has room for one owner only.
  tray_ = std::make_unique<testproc::Process>(tied(std::move(argv)), (dir_ / "trayer.log").string(),
                                              std::vector<std::string>{"DISPLAY=" + name_});
  // Ready once it owns the tray selection: that is what the app asks about.
  if (!testproc::eventually([&] { return tray_owned(); }, 30s, 200ms)) {
    throw std::runtime_error("trayer did not take the system tray:\n" + tray_->output());
  }
  // Owning the selection does not mean the panel's window is shown yet, and tray_geometry looks
  // for a visible window. The result is left unused: a panel that stays hidden for 10 s is no
  // error at this point.
  testproc::eventually(
      [&] {
        return !x({"xdotool", "search", "--onlyvisible", "--class", "trayer"}).empty();
      },
      10s);
}

bool Display::tray_owned() const {
  ::Display* x = XOpenDisplay(name_.c_str());
  // False instead of an exception lets start_tray keep polling.
  if (x == nullptr) return false;
  // The S0 suffix stands for screen 0, the one screen Xvfb is started with. Passing False creates
  // the atom when it is not there yet, so the question can be asked before any tray host has run.
  const Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
  const bool owned = XGetSelectionOwner(x, selection) != None;
  XCloseDisplay(x);
  return owned;
}

// Needs a running tray host, because the property is set on the window that owns the tray
// selection.
void Display::set_tray_foreground(int rgb) const {
  ::Display* x = XOpenDisplay(name_.c_str());
  if (x == nullptr) throw std::runtime_error("cannot open display " + name_);
  const Window owner = XGetSelectionOwner(x, XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False));
  // Foreground, error, warning, success; 16 bits a channel, each in a long for Xlib's format 32.
  std::array<long, 12> colours{};
  for (int channel = 0; channel < 3; ++channel) {
    // Takes red, green and blue in turn and widens 8 bits to 16 by repeating the byte, so that
    // full stays full: 0xff becomes 0xffff and 0x80 becomes 0x8080. For 0x3366cc the first three
    // entries are 0x3333, 0x6666 and 0xcccc. The other nine, for error, warning and success, stay
    // 0, which is black.
    colours[channel] = ((rgb >> (16 - 8 * channel)) & 0xff) * 0x101;
  }
  XChangeProperty(x, owner, XInternAtom(x, "_NET_SYSTEM_TRAY_COLORS", False), XA_CARDINAL, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(colours.data()),
                  static_cast<int>(colours.size()));
  // Returns once the server has handled the change, so the hint is in place when the caller goes
  // on.
  XSync(x, False);
  XCloseDisplay(x);
}

void Display::stop_tray() {
  tray_.reset();
}

// The tray host is a client of the X server, so it goes first; the other way round it would lose
// its display while still running.
Display::~Display() {
  tray_.reset();
  xvfb_.reset();
}

// Anchors and escaping make the search cover the whole title: without them "Settings" would also
// find "Settings - Audio". xdotool prints one decimal id per line, so no match gives an empty
// list.
std::vector<unsigned long> Display::windows(const std::string& title) const {
  std::istringstream out(
      x({"xdotool", "search", "--onlyvisible", "--name", "^" + regex_escape(title) + "$"}));
  std::vector<unsigned long> ids;
  for (unsigned long id; out >> id;) ids.push_back(id);
  return ids;
}

// Sends the WM_DELETE_WINDOW message of the window manager protocol. It is a request: the
// application decides whether to close, hide or keep the window, so a test has to wait for the
// effect it expects.
void Display::request_close(unsigned long window) const {
  ::Display* x = XOpenDisplay(name_.c_str());
  if (!x) throw std::runtime_error("cannot open display " + name_);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the event goes to the client that created the window.
  XSendEvent(x, window, False, NoEventMask, &event);
  // XSendEvent only queues the request; flushing hands it to the server.
  XFlush(x);
  XCloseDisplay(x);
}

// Focus and typing are chained in one xdotool run, as in "xdotool windowfocus --sync 42 key
// Return". --sync holds the chain until the window has the focus, so the first key does not go to
// the window that had it before.
void Display::keys(unsigned long window, const std::string& keys) const {
  auto argv = key_argv(keys);
  argv.insert(argv.begin(), {"xdotool", "windowfocus", "--sync", std::to_string(window)});
  (void)x(std::move(argv));
}

// Names no window, so the keys go to whatever has the keyboard at that moment, such as an open
// menu.
void Display::key(const std::string& keys) const {
  auto argv = key_argv(keys);
  argv.insert(argv.begin(), "xdotool");
  (void)x(std::move(argv));
}

// Takes the first visible trayer window. A value missing from xdotool's answer reads as 0.
std::array<int, 4> Display::tray_geometry() const {
  std::istringstream ids(x({"xdotool", "search", "--onlyvisible", "--class", "trayer"}));
  unsigned long id = 0;
  ids >> id;
  const auto geometry = x({"xdotool", "getwindowgeometry", "--shell", std::to_string(id)});
  std::smatch m;
  auto value = [&](const char* key) {
    // --shell prints lines such as "WIDTH=40". Only digits are accepted, so a negative position
    // does not match and also gives 0.
    std::regex re(std::string(key) + R"(=(\d+))");
    return std::regex_search(geometry, m, re) ? std::stoi(m[1]) : 0;
  };
  return {value("X"), value("Y"), value("WIDTH"), value("HEIGHT")};
}

void Display::point(int x_, int y_) const {
  (void)x({"xdotool", "mousemove", "--sync", std::to_string(x_), std::to_string(y_)});
}

// The button press has no coordinates of its own; it lands wherever the pointer is, so the move
// has to come first.
void Display::click(int x_, int y_) const {
  point(x_, y_);
  (void)x({"xdotool", "click", "1"});
}

void Display::raise(const std::string& window_class) const {
  std::istringstream ids(x({"xdotool", "search", "--onlyvisible", "--class", window_class}));
  for (std::string id; ids >> id;) (void)x({"xdotool", "windowraise", id});
}

void Display::move(unsigned long window, int x_, int y_) const {
  (void)x(
      {"xdotool", "windowmove", std::to_string(window), std::to_string(x_), std::to_string(y_)});
}

void Display::click_tray() const {
  // A menu still closing would take the click (and the keys meant for the new one).
  if (!testproc::eventually([&] { return !menu_open(); }, 10s, 50ms)) {
    throw std::runtime_error("a menu stayed open for 10 s before a click on the tray");
  }
  // Asked again on each call and after the menu has gone, since the panel's width follows its
  // icons.
  const auto [tx, ty, tw, th] = tray_geometry();
  // The middle of the panel: x 1560 and width 40 give 1580, y 0 and height 40 give 20. With a
  // single icon that point lies on the icon.
  const int cx = tx + tw / 2, cy = ty + th / 2;
  // Right after a menu has closed on an entry that opened a window, the app may let a click on
  // the icon go by, as it can for a person: then they click again.
  for (int click = 0; click < 5; ++click) {
    (void)x({"xdotool", "mousemove", std::to_string(cx), std::to_string(cy), "click", "1"});
    // A further click is sent only when no menu was seen for 2 s, because a second click on an
    // open menu could close it again.
    if (testproc::eventually([&] { return menu_open(); }, 2s, 50ms)) return;
  }
  // The screenshot is taken while the message is put together, so it shows the screen as it was at
  // the failure.
  throw std::runtime_error("the tray menu did not open after 5 clicks on the tray, 2 s apart (" +
                           screenshot("tray-menu-did-not-open").string() + ")");
}

// Looks through the windows directly below the root. Menus sit there because override-redirect
// windows are not put inside a window manager's frame.
bool Display::menu_open() const {
  // Windows may go while they are looked at: X errors about them are ignored.
  static const auto ignore = [](::Display*, XErrorEvent*) { return 0; };
  // Xlib's default handler ends the program on an error such as BadWindow. The handler belongs to
  // the whole process, not to one connection, and stays installed after this call.
  XSetErrorHandler(ignore);
  ::Display* x = XOpenDisplay(name_.c_str());
  if (!x) throw std::runtime_error("cannot open display " + name_);
  // A menu is a shown window that no window manager places (override-redirect), as tooltips
  // are; Qt marks menus from the tray as normal windows, so tooltips are told by their type.
  const Atom type = XInternAtom(x, "_NET_WM_WINDOW_TYPE", False);
  const Atom tooltip = XInternAtom(x, "_NET_WM_WINDOW_TYPE_TOOLTIP", False);
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool open = false;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) != 0) {
    for (unsigned int i = 0; i < count && !open; ++i) {
      XWindowAttributes attributes{};
      // A result of 0 means the window went away after the tree was read; it is skipped like a
      // hidden one.
      if (XGetWindowAttributes(x, children[i], &attributes) == 0 ||
          attributes.map_state != IsViewable || !attributes.override_redirect) {
        continue;
      }
      Atom actual = 0;
      int format = 0;
      unsigned long items = 0, after = 0;
      unsigned char* data = nullptr;
      // Counts as a menu until its type says otherwise, so a window with no type property, or one
      // whose type cannot be read, is still taken for a menu.
      open = true;
      if (XGetWindowProperty(x, children[i], type, 0, 16, False, XA_ATOM, &actual, &format, &items,
                             &after, &data) == Success &&
          data != nullptr) {
        // Xlib returns format 32 data as an array of longs, whatever their size on the machine,
        // which is why it can be read as Atoms.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        // A window may list several types, and a tooltip type anywhere among them rules it out:
        // {NORMAL} leaves `open` true, {TOOLTIP, NORMAL} makes it false and the search goes on.
        open = std::find(atoms, atoms + items, tooltip) == atoms + items;
        XFree(data);
      }
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(x);
  return open;
}

fs::path Display::screenshot(const std::string& name) const {
  // Names are shared by all the screenshots of a build, so a second picture of the same name
  // replaces the first.
  const fs::path dir = ARTEFACT_DIR;
  fs::create_directories(dir);
  const auto path = dir / (name + ".png");
  (void)x({"import", "-window", "root", path.string()});
  return path;
}

StaticServer::StaticServer(int port, const fs::path& dir, const fs::path& log) : port_(port) {
  // Bound to the loopback address, so the pages are reachable from this machine only.
  process_ = std::make_unique<testproc::Process>(
      tied({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1",
            "--directory", dir.string()}),
      log.string());
  // Ready when the port takes a connection; the test can then load a page at once.
  if (!testproc::eventually([&] { return testproc::accepts(port); }, 20s)) {
    throw std::runtime_error("the static server did not start on port " + std::to_string(port) +
                             ":\n" + process_->output());
  }
}

Page::Page(int debug_port) {
  std::string url;
  testproc::eventually(
      [&] {
        // Without exceptions, a body that is empty or not JSON parses to a discarded value, which
        // is no array. So an app that does not listen yet just leads to the next try.
        auto targets = json::parse(http_get(debug_port, "/json"), nullptr, false);
        if (!targets.is_array()) return false;
        for (const auto& t : targets) {
          // With several page targets the last one listed wins. An address that is still missing
          // leaves `url` empty, and the polling goes on.
          if (t.value("type", "") == "page") url = t.value("webSocketDebuggerUrl", "");
        }
        return !url.empty();
      },
      30s);
  if (url.empty()) throw std::runtime_error("no page target on DevTools port");
  // Connected before the socket opens, so no message is missed. The handler only stores messages;
  // it runs while Qt handles events, which during a call happens inside send().
  QObject::connect(&socket_, &QWebSocket::textMessageReceived, [this](const QString& text) {
    incoming_.push_back(json::parse(text.toStdString()));
  });
  QEventLoop loop;
  QObject::connect(&socket_, &QWebSocket::connected, &loop, &QEventLoop::quit);
  // Only a successful connection quits the loop, so this timer is what ends the wait when the
  // connection fails. The state check below tells the two apart.
  QTimer::singleShot(10000, &loop, &QEventLoop::quit);
  socket_.open(QUrl(QString::fromStdString(url)));
  loop.exec();
  if (socket_.state() != QAbstractSocket::ConnectedState) {
    throw std::runtime_error("could not connect to the page's DevTools socket " + url + ": " +
                             socket_.errorString().toStdString());
  }
}

// Makes the asynchronous protocol look like a function call: sends one numbered request and
// handles events until the reply with that number has come, for 60 s at most. Calls must not
// overlap, because each one throws away the messages it is not waiting for.
json Page::send(const std::string& method, json params) {
  const int id = next_id_++;
  socket_.sendTextMessage(QString::fromStdString(
      json{{"id", id}, {"method", method}, {"params", std::move(params)}}.dump()));
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < until) {
    for (auto it = incoming_.begin(); it != incoming_.end(); ++it) {
      // Events carry no id and read as -1, which cannot equal a request's id, as those count up
      // from 1.
      if (it->value("id", -1) == id) {
        // Moved out first, since the erase below ends the life of the element.
        json reply = std::move(*it);
        incoming_.erase(it);
        if (reply.contains("error"))
          throw std::runtime_error(method + ": " + reply["error"].dump());
        return reply["result"];
      }
    }
    // The scan above has seen all of these, and new ones arrive only during the event handling
    // below, so the awaited reply is not lost. Late answers to a call that timed out go the same
    // way.
    incoming_.clear();  // events: not used
    QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 100);
  }
  throw std::runtime_error(method + ": no answer");
}

json Page::eval(const std::string& expression, bool user_gesture) {
  // awaitPromise holds back the reply until a promise has settled, and returnByValue asks for the
  // value itself instead of a handle to an object in the page.
  auto result = send("Runtime.evaluate", {{"expression", expression},
                                          {"awaitPromise", true},
                                          {"returnByValue", true},
                                          {"userGesture", user_gesture}});
  // A script error, or a promise that was rejected, comes in a successful protocol reply, so
  // send() does not catch it.
  if (result.contains("exceptionDetails")) {
    throw std::runtime_error("page script failed: " + result["exceptionDetails"].dump());
  }
  // For "1 + 1" the reply holds {"result": {"type": "number", "value": 2}} and 2 is returned. An
  // undefined result has no "value" and gives null.
  return result["result"].value("value", json());
}

// `command` is quoted into a JavaScript string, while `args_json` is pasted in as it stands and
// must be a valid expression. Both outcomes of the promise become a plain object, so a refused
// command comes back with ok false and does not make eval() throw. "value" is itself JSON text,
// which the caller has to parse.
json Page::invoke(const std::string& command, const std::string& args_json) {
  return eval("window.vantorel.invoke(" + json(command).dump() + ", " + args_json +
              ").then(v => ({ok: true, value: JSON.stringify(v)}), "
              "e => ({ok: false, value: JSON.stringify(e)}))");
}

// Page.navigate may answer before the new document has loaded, so the page is polled for both its
// address and its state: the old document can still say "complete". `url` must be written as the
// browser reports it, with the slash after a bare host, or the comparison fails until the 30 s are
// over. Running out of time does not throw.
void Page::navigate(const std::string& url) {
  send("Page.navigate", {{"url", url}});
  testproc::eventually(
      [&] {
        try {
          return eval("location.href") == json(url) && eval("document.readyState") == "complete";
        } catch (const std::exception&) {
          return false;  // between documents
        }
      },
      30s, 200ms);
}

// Returns the PNG's bytes, not a path; they may contain zeros, so the string's length counts.
std::string Page::screenshot_png() {
  auto result = send("Page.captureScreenshot", {{"format", "png"}});
  const auto data = QByteArray::fromBase64(QByteArray::fromStdString(result.value("data", "")));
  return data.toStdString();
}

// The process id keeps test programs running side by side apart. Within one program the same name
// means the same folder, which is emptied first.
fs::path fresh_home(const std::string& name) {
  const auto home =
      fs::temp_directory_path() / ("vantorel-shell-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(home);
  for (const char* sub : {"config", "data", "cache", "bin"}) fs::create_directories(home / sub);
  fs::create_directories(home / "runtime");
  // The XDG rules want the runtime folder open to its owner only.
  fs::permissions(home / "runtime", fs::perms::owner_all, fs::perm_options::replace);
  // The system opener stands in: it records what it was asked to open.
  const auto opener = home / "bin" / "xdg-open";
  // Appends one line per call to "opened", which App::opened_urls reads back. It takes the place
  // of the real opener because home_env puts this "bin" first in PATH. The stream is a temporary,
  // so the script is fully written and closed before it is made executable.
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (home / "opened").string()
                        << "'\n";
  fs::permissions(opener, fs::perms::owner_all, fs::perm_options::replace);
  return home;
}

// Reads each process's "exe" link under /proc, so it also finds processes this program did not
// start itself.
std::vector<std::pair<pid_t, fs::path>> running_from(const fs::path& folder) {
  std::vector<std::pair<pid_t, fs::path>> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code error;
    // A process can end during the walk, or belong to a user whose link may not be read; the error
    // code turns both into a skip.
    const auto exe = fs::read_symlink(entry.path() / "exe", error);
    // The slash keeps "/tmp/app" from matching "/tmp/app2/bin". The kernel adds " (deleted)" to
    // the path of a removed executable: such a process is still found here, but the exact
    // comparison in pid_running passes it by.
    if (!error && exe.string().starts_with(folder.string() + "/")) {
      found.emplace_back(std::stoi(name), exe);
    }
  }
  return found;
}

pid_t pid_running(const fs::path& exe, const fs::path& folder) {
  for (const auto& [pid, path] : running_from(folder.empty() ? exe.parent_path() : folder)) {
    if (path == exe) return pid;
  }
  return 0;
}

// Lists the processes afresh in each round, so SIGKILL goes only to those still there 10 s after
// SIGTERM, or started since. With nothing running both rounds pass at once.
void stop_running_from(const fs::path& folder) {
  for (int round = 0; round < 2; ++round) {
    for (const auto& [pid, exe] : running_from(folder)) ::kill(pid, round == 0 ? SIGTERM : SIGKILL);
    testproc::eventually([&] { return running_from(folder).empty(); }, 10s);
  }
}

// Changes every string element equal to the built version, whichever key it belongs to. A plist
// without one is written back as it was.
void set_bundle_version(const fs::path& bundle, const std::string& version) {
  auto plist = read_file(bundle / "Contents/Info.plist");
  // Joined by the compiler, so APP_VERSION has to be a string literal.
  const std::string was = "<string>" APP_VERSION "</string>";
  const std::string now = "<string>" + version + "</string>";
  // The search goes on behind the inserted text. Starting again at the same place would loop for
  // ever when the new version equals the old.
  for (auto at = plist.find(was); at != std::string::npos; at = plist.find(was, at + now.size())) {
    plist.replace(at, was.size(), now);
  }
  std::ofstream(bundle / "Contents/Info.plist") << plist;
}

// Waits for both listen calls, so events sent after the return are recorded. The lists belong to
// the current document and are gone after a navigation.
void record_events(Page& page) {
  page.eval(
      "window.__status = []; window.__tray = [];"
      "Promise.all([window.vantorel.listen('vcam-status', e => "
      "__status.push(JSON.stringify(e.payload))),"
      " window.vantorel.listen('tray-command', e => "
      "__tray.push(JSON.stringify(e.payload)))]).then(() => true)");
}

// `list` is "__status" or "__tray". Without record_events on this document there is no such list,
// and the conversion throws.
std::vector<std::string> recorded(Page& page, const char* list) {
  return page.eval(std::string("window.") + list).get<std::vector<std::string>>();
}

// `dir` should be fresh: a "wayland-1" left over from an earlier run would pass for a ready
// compositor.
Compositor::Compositor(const fs::path& dir) : dir_(dir), runtime_(dir / "runtime") {
  fs::create_directories(runtime_);
  fs::permissions(runtime_, fs::perms::owner_all, fs::perm_options::replace);
  std::ofstream(dir / "sway.conf")
      << "output HEADLESS-1 resolution " << WIDTH << "x" << HEIGHT << "\nxwayland disable\n";
  std::vector<std::string> argv;
  // The user sway runs as must own the folders and the configuration, so they are handed over
  // after being written and before sway starts.
  if (::geteuid() == 0) {
    for (const auto& p : {dir, runtime_, dir / "sway.conf"}) {
      if (::chown(p.c_str(), 65534, 65534) != 0) throw std::runtime_error("chown " + p.string());
    }
    argv = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  }
  // Set through `env` behind setpriv. The headless backend and the pixman renderer need neither a
  // screen nor a graphics card, and WLR_LIBINPUT_NO_DEVICES lets sway start without input devices.
  argv.insert(argv.end(), {"env", "HOME=" + dir.string(), "XDG_RUNTIME_DIR=" + runtime_.string(),
                           "WLR_BACKENDS=headless", "WLR_LIBINPUT_NO_DEVICES=1",
                           "WLR_RENDERER=pixman", "sway", "-c", (dir / "sway.conf").string()});
  sway_ = std::make_unique<testproc::Process>(tied(std::move(argv)), (dir / "sway.log").string());
  // The socket's appearance is the sign of readiness. client_env and app_env rely on the same
  // name.
  if (!testproc::eventually([&] { return fs::exists(runtime_ / "wayland-1"); }, 20s, 100ms)) {
    throw std::runtime_error("sway did not start:\n" + sway_->output());
  }
}

// The pointer process is a client of sway, so it ends first.
Compositor::~Compositor() {
  pointer_.reset();
  sway_.reset();
}

std::vector<std::string> Compositor::client_env() const {
  return {"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=wayland-1"};
}

fs::path Compositor::screenshot(const std::string& name) const {
  fs::create_directories(ARTEFACT_DIR);
  const auto path = fs::path(ARTEFACT_DIR) / (name + ".png");
  (void)testproc::capture({"grim", path.string()}, client_env());
  if (!fs::exists(path)) throw std::runtime_error("grim took no screenshot of the compositor");
  return path;
}

// The first call starts a script that stays running as the pointer; each command then goes to it
// through a short-lived "send" process and a socket in `dir_`.
void Compositor::pointer(const std::vector<std::string>& command) {
  const auto socket = dir_ / "pointer.sock";
  if (!pointer_) {
    pointer_ = std::make_unique<testproc::Process>(
        tied({"/usr/bin/python3", VIRTUAL_POINTER_SCRIPT, "serve", socket.string()}),
        (dir_ / "pointer.log").string(), client_env());
    if (!testproc::eventually([&] { return pointer_->output().find("ready") != std::string::npos; },
                              10s, 50ms)) {
      throw std::runtime_error("the virtual pointer did not start:\n" + pointer_->output());
    }
  }
  std::vector<std::string> argv{"/usr/bin/python3", VIRTUAL_POINTER_SCRIPT, "send",
                                socket.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  const auto answer = testproc::capture(argv);
  // The answer has to begin with "ok": "ok\n" is found at 0 and passes, while "error: ok" is found
  // at 7 and throws.
  if (answer.find("ok") != 0) throw std::runtime_error("the virtual pointer said: " + answer);
}

void Compositor::point(int x, int y) {
  // The output's size goes along with the point. It comes from the same constants as the
  // resolution in sway.conf, so the two agree.
  pointer({"move", std::to_string(x), std::to_string(y), std::to_string(WIDTH),
           std::to_string(HEIGHT)});
}

void Compositor::click(int x, int y) {
  point(x, y);
  std::this_thread::sleep_for(100ms);  // the client under the pointer hears of it first
  pointer({"click"});
}

// Meant for AppOptions::env, where these entries replace those of launch_env, including the home's
// own runtime folder and the X display.
std::vector<std::string> Compositor::app_env() const {
  return {"XDG_RUNTIME_DIR=" + runtime_.string(), "WAYLAND_DISPLAY=wayland-1",
          "QT_QPA_PLATFORM=wayland", "DISPLAY="};
}

// Sway puts its process id into the name of its IPC socket, so the socket is looked up by prefix.
std::string Compositor::msg(std::vector<std::string> args) const {
  std::string socket;
  for (const auto& entry : fs::directory_iterator(runtime_)) {
    if (entry.path().filename().string().starts_with("sway-ipc.")) socket = entry.path().string();
  }
  std::vector<std::string> argv{"swaymsg", "-s", socket};
  argv.insert(argv.end(), args.begin(), args.end());
  return testproc::capture(argv);
}

std::vector<std::string> Compositor::windows() const {
  std::vector<std::string> titles;
  // A std::function because the lambda has to call itself by name. Dialogs hang under
  // "floating_nodes", so both lists are followed.
  const std::function<void(const json&)> walk = [&](const json& node) {
    // In sway's tree only real windows have a pid, which leaves out outputs and workspaces. A
    // window without a title has a null name and is skipped.
    if (node.contains("pid") && node.value("visible", false) && node["name"].is_string()) {
      titles.push_back(node["name"]);
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
      if (node.contains(children)) {
        for (const auto& child : node[children]) walk(child);
      }
    }
  };
  walk(json::parse(msg({"-t", "get_tree"})));
  return titles;
}

// Sway's "kill" asks the window to close and does not signal its process, so the app may still
// refuse or hide.
void Compositor::close(const std::string& title) const {
  (void)msg({"[title=\"^" + regex_escape(title) + "$\"]", "kill"});
}

bool front_end_pushed_its_record(Page& page) {
  return testproc::eventually(
      [&] {
        return page.eval(
                   "document.getElementById('session-result').textContent"
                   ".startsWith('tray_update')") == true;
      },
      10s, 200ms);
}

// The bus comes first, because the watcher and the app both connect to it by `address_`.
Panel::Panel(const fs::path& dir, ItemNames names, Watcher watcher) : dir_(dir) {
  fs::create_directories(dir);
  // Linux limits a socket's path to about 108 bytes, so `dir` must not be too long.
  address_ = "unix:path=" + (dir / "bus").string();
  std::vector<std::string> bus{"dbus-daemon", "--session", "--nofork", "--address=" + address_};
  // dbus-daemon lets the last matching rule decide, so the allow for the watcher's name has to
  // stay behind the deny for all names.
  if (names == ItemNames::Refused) {
    // A bus that lets only the panel's watcher take a name (a StatusNotifierItem's name is
    // "org.kde.StatusNotifierItem-<pid>-<n>", which no prefix rule can name).
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>"
        << address_
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
           "<deny own=\"*\"/><allow own=\"org.kde.StatusNotifierWatcher\"/></policy>"
           "</busconfig>\n";
    bus = {"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork",
           "--address=" + address_};
  }
  // --nofork keeps the daemon in the process held here, so that dropping `bus_` reaches it.
  bus_ = std::make_unique<testproc::Process>(tied(std::move(bus)), (dir / "bus.log").string());
  if (!testproc::eventually([&] { return fs::exists(dir / "bus"); }, 10s, 50ms)) {
    throw std::runtime_error("dbus-daemon did not start:\n" + bus_->output());
  }
  if (watcher == Watcher::Now) serve();
}

void Panel::serve(bool hosted) {
  watcher_ = std::make_unique<testproc::Process>(
      tied({"/usr/bin/python3", SNI_HOST_SCRIPT, hosted ? "serve" : "serve-hostless"}),
      (dir_ / "panel.log").string(), std::vector<std::string>{bus_env()});
  // Once this has passed, an app launched next finds the watcher on the bus.
  if (!testproc::eventually([&] { return watcher_->output().find("serving") != std::string::npos; },
                            20s, 50ms)) {
    throw std::runtime_error("the stand-in panel did not start:\n" + watcher_->output());
  }
}

// Each request is a process of its own, pointed at the private bus through its environment; the
// watcher keeps running beside it.
std::string Panel::host(std::vector<std::string> args) const {
  std::vector<std::string> argv{"env", bus_env(), "/usr/bin/python3", SNI_HOST_SCRIPT};
  argv.insert(argv.end(), args.begin(), args.end());
  return testproc::capture(argv);
}

json Panel::read() const {
  const auto out = host({"read"});
  try {
    // Anything but JSON is taken as the script's own message and put into the exception.
    return json::parse(out);
  } catch (const json::exception&) {
    throw std::runtime_error("the stand-in panel read no item: " + out);
  }
}

void Panel::register_host() const {
  (void)host({"host"});
}

void Panel::click(int id) const {
  (void)host({"click", std::to_string(id)});
}

void Panel::activate(int x, int y) const {
  (void)host({"activate", std::to_string(x), std::to_string(y)});
}

// The home's "bin" stands before the inherited PATH, so its xdg-open is found before the system's.
// A fixed path serves when PATH is not set.
std::vector<std::string> home_env(const fs::path& home) {
  const char* path = std::getenv("PATH");
  return {"HOME=" + home.string(),
          "XDG_CONFIG_HOME=" + (home / "config").string(),
          "XDG_DATA_HOME=" + (home / "data").string(),
          "XDG_CACHE_HOME=" + (home / "cache").string(),
          "XDG_RUNTIME_DIR=" + (home / "runtime").string(),
          "PATH=" + (home / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")};
}

std::vector<std::string> launch_env(const fs::path& home, const Display& screen) {
  auto env = home_env(home);
  env.push_back("DISPLAY=" + screen.name());
  // An installed copy looks for updates 20 s after start: never on the real endpoint from a test.
  env.push_back("VANTOREL_UPDATE_ENDPOINT=https://127.0.0.1:9/latest.json");
  // Under AddressSanitizer: Chromium inside Qt WebEngine frees one of its own objects through a
  // base of another size when a page goes away, and it, fontconfig and the GL drivers it unloads
  // keep memory until exit (reported from modules no longer mapped, so no suppression can name
  // them). Those two checks are off for the app; every other check stays, and the relay's own leak
  // checks run in its own tests.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    // Added behind the inherited options, because the sanitizer lets the last setting of a name
    // win.
    env.push_back(std::string("ASAN_OPTIONS=") + asan +
                  ":new_delete_type_mismatch=0:detect_leaks=0");
  }
  return env;
}

// Only starts the process. `home` must exist, as the log is written there.
App::App(const Display& screen, const fs::path& home, AppOptions options) : home_(home) {
  debug_port_ = testproc::free_port(SOCK_STREAM);
  auto env = launch_env(home, screen);
  env.push_back("QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:" + std::to_string(debug_port_));
  if (!options.web_url.empty()) env.push_back("VANTOREL_WEB_URL=" + options.web_url);
  // The options' entries replace the launch environment's entries of the same names.
  for (const auto& entry : options.env) {
    // The name keeps its "=", so "DISPLAY=" removes "DISPLAY=:99" but neither "DISPLAY_X=1" nor
    // "WAYLAND_DISPLAY=wayland-1". Of two options with the same name the later one stays.
    const auto name = entry.substr(0, entry.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(entry);
  }
  // The wrapper's words come first and the executable last, so the wrapper must be a command that
  // runs what follows it.
  auto argv = std::move(options.wrapper);
  argv.push_back(options.executable);
  process_ = std::make_unique<testproc::Process>(tied(std::move(argv)), (home / "app.log").string(),
                                                 std::move(env));
}

// Closes the DevTools connection before the process it leads to ends.
App::~App() {
  page_.reset();
  process_.reset();
}

// Connects on first use and keeps the connection until forget_page. When the connection itself
// fails, `page_` stays empty and the next call tries again.
Page& App::page() {
  if (!page_) {
    page_ = std::make_unique<Page>(debug_port_);
    std::string seen;
    const bool ready = testproc::eventually(
        [&] {
          try {
            const auto state = page_->eval(
                "JSON.stringify({href: location.href, readyState: document.readyState, "
                "bridge: typeof window.vantorel})");
            // Kept for the error message, which then tells whether the address, the loading or the
            // bridge was at fault.
            seen = state.is_string() ? state.get<std::string>() : state.dump();
            return page_->eval(
                       "document.readyState === 'complete' && typeof window.vantorel "
                       "=== 'object'") == json(true);
          } catch (const std::exception& e) {
            // A script can fail while one document gives way to the next; that counts as not ready
            // yet.
            seen = e.what();
            return false;
          }
        },
        30s, 200ms);
    if (!ready) {
      throw std::runtime_error("the page did not load with its bridge within 30 s; last seen: " +
                               seen);
    }
  }
  return *page_;
}

std::vector<std::string> App::opened_urls() const {
  std::ifstream in(home_ / "opened");
  std::vector<std::string> urls;
  for (std::string line; std::getline(in, line);) urls.push_back(line);
  return urls;
}

}  // namespace shelltest
