// The real app in a real window: its page drives the commands through the bridge, the tray and
// the window are used through the X server, and the relay runs against a real LiveKit server with
// the persona simulator.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <thread>

#include "harness.hpp"
#include "livekit/token.hpp"
#include "support/livekit_server.hpp"

namespace shelltest {
namespace {

using namespace std::chrono_literals;
using testproc::eventually;

const std::string DEV_PAGE = "http://localhost:3000/";
// The app under test runs from the build tree, outside the install folder: the driver step asks
// the user to move it and requests no activation.
#define DRIVER_OUTSIDE                                  \
  R"("driver":"move_to_applications","driverMessage":)" \
  R"("Move Vantorel to the Applications folder to enable Vantorel Camera.",)"
const std::string IDLE_STATUS = R"({"platform":"linux","appVersion":")" APP_VERSION
                                R"(",)" DRIVER_OUTSIDE R"("vcam":{"state":"idle"}})";

std::string token(const std::string& room, const std::string& secret = "secret") {
  return lk::mint_token({"devkey", secret, "vantorel-desktop", room, false, true, std::nullopt});
}

std::vector<std::string> states(Page& page) {
  std::vector<std::string> out;
  for (const auto& s : recorded(page, "__status")) out.push_back(json::parse(s)["vcam"]["state"]);
  return out;
}

bool contains(const std::vector<std::string>& all, const std::string& one) {
  return std::find(all.begin(), all.end(), one) != all.end();
}

void save(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// The last persona's id is hostile text: it must come back to the page as the same string and
// never as script.
constexpr char LIVE_SESSION[] =
    R"({"state":{"status":"live","busy":false,"activePersonaId":"nova","personas":[{"id":"nova","name":"Nova"},)"
    R"({"id":"at\"las</script><script>window.__owned=1</script>\u2028'); x(","name":"Atlas"}]}})";

// The rules of the window's navigations, the same with and without the web view's sandbox:
// - no scheme but the web's and mailto reaches a handler, from the page or from a frame;
// - a mailto address reaches the opener only after a user gesture: neither a script's own
//   navigation, nor its scripted click on a link, nor a frame's script opens the mail program
//   (the web engine's own test of a gesture decides; a navigation's type would not); a real click
//   through the X server, and a script the user just activated, do.
void check_navigation_rules(App& app) {
  auto& page = app.page();
  const std::string mail =
      "mailto:help@vantorel.io?subject=Hi&attach=%2Fhome%2Fu%2F.ssh%2Fid_ed25519&cc=a@vantorel.io&"
      "X-Mailer-Option=--exec&body=x";
  const std::string mail_opened = "mailto:help@vantorel.io?subject=Hi&cc=a@vantorel.io&body=x";
  const auto target = [](const std::string& url) { return json(url).dump(); };
  const auto in_frame = [](const std::string& script) {
    return "(() => { const f = document.createElement('iframe'); document.body.appendChild(f); "
           "f.contentWindow.eval(" +
           json(script).dump() + "); return true; })()";
  };
  // The harness's own calls count as clicks, and a page stays activated for 5 s after one.
  std::this_thread::sleep_for(6s);
  struct Case {
    const char* name;
    std::string script;
  };
  const Case without_gesture[] = {
      {"location.href", "location.href = " + target(mail) + "; true"},
      {"a scripted click",
       "(() => { const a = document.createElement('a'); a.href = " + target(mail) +
           "; document.body.appendChild(a); a.click(); "
           "return true; })()"},
      {"a frame's script", in_frame("location.href = " + target(mail))},
      {"ssh:", "location.href = 'ssh://attacker.example/'; true"},
      {"apt:", "location.href = 'apt:sl'; true"},
      {"vscode:", "location.href = 'vscode://file/etc/passwd'; true"},
      {"file:", "location.href = 'file:///etc/passwd'; true"},
      {"a frame to ssh:", in_frame("location.href = 'ssh://attacker.example/'")},
      {"a frame to file:", in_frame("location.href = 'file:///etc/passwd'")},
  };
  for (const auto& c : without_gesture) {
    SCOPED_TRACE(c.name);
    page.eval(c.script, false);
    std::this_thread::sleep_for(1100ms);  // the opener takes one address a second
    EXPECT_EQ(app.opened_urls(), std::vector<std::string>{});
    EXPECT_EQ(page.eval("location.href", false), DEV_PAGE);
  }

  // A real click on a link, through the X server: the mail program opens, with a message's fields.
  page.eval(
      "(() => { const a = document.createElement('a'); a.id = 'mail'; a.href = " + target(mail) +
          "; a.textContent = 'Write to us'; a.style = 'position:fixed;left:0;top:0;"
          "width:300px;height:120px;display:block;background:#fc0;z-index:99'; "
          "document.body.appendChild(a); return true; })()",
      false);
  const auto windows = display->windows("Vantorel");
  ASSERT_EQ(windows.size(), 1u);
  const auto geometry = testproc::capture(
      {"xdotool", "getwindowgeometry", "--shell", std::to_string(windows.front())},
      {"DISPLAY=" + display->name()});
  const auto value = [&](const std::string& key) {
    const auto at = geometry.find(key + "=");
    return at == std::string::npos ? 0 : std::stoi(geometry.substr(at + key.size() + 1));
  };
  display->click(value("X") + 100, value("Y") + 60);
  EXPECT_TRUE(eventually([&] { return !app.opened_urls().empty(); }, 10s)) << geometry;
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{mail_opened});
  EXPECT_EQ(page.eval("location.href", false), DEV_PAGE);

  // A script right after a gesture (here the DevTools call's own) may open it, once a second.
  std::this_thread::sleep_for(1100ms);
  page.eval("location.href = " + target(mail) + "; true");
  EXPECT_TRUE(eventually([&] { return app.opened_urls().size() == 2; }, 10s));
  EXPECT_EQ(app.opened_urls(), (std::vector<std::string>{mail_opened, mail_opened}));

  // Without a gesture the engine drops another scheme by itself; with one, the window refuses it.
  std::this_thread::sleep_for(1100ms);
  page.eval("location.href = 'ssh://attacker.example/'; true");
  EXPECT_TRUE(eventually(
      [&] {
        return app.log().find("refused to go to \"ssh://attacker.example/\"") != std::string::npos;
      },
      10s))
      << app.log();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(app.opened_urls().size(), 2u);
  EXPECT_EQ(page.eval("location.href", false), DEV_PAGE);
}

TEST(ShellApp, ReportsStatusAndRelaysThePersonaThroughTheBridge) {
  testproc::LiveKitServer server{LIVEKIT_SERVER_BIN};
  testproc::Process sim({PERSONA_SIM_BIN, "run", "--url", server.url(), "--room", "session",
                         "--ice", "stun:127.0.0.1:3478", "--size", "1280x720"},
                        (server.dir() / "sim.log").string());
  App app(*display, fresh_home("relay"), {DEV_PAGE});
  auto& page = app.page();
  record_events(page);
  EXPECT_NE(app.log().find("loading \"localhost\""), std::string::npos) << app.log();
  // The app runs on the Qt it ships, and says so; under Xvfb OpenGL draws in software, and the
  // engine is told so (the screenshot tests see the page drawn).
  EXPECT_NE(app.log().find("Qt 6.12.1, web engine 6.140.0 (Chromium 140."), std::string::npos)
      << app.log();
  EXPECT_NE(app.log().find("no GPU acceleration, the web engine draws in software"),
            std::string::npos)
      << app.log();

  auto status = page.invoke("vcam_status");
  EXPECT_EQ(status, (json{{"ok", true}, {"value", IDLE_STATUS}})) << "before anything happened";
  EXPECT_EQ(page.invoke("dev_log", R"({"msg":"hello from the page"})"),
            (json{{"ok", true}, {"value", "null"}}));

  // A call without its token never reaches the relay.
  auto no_token = page.invoke("vcam_start", "{wsUrl: " + json(server.url()).dump() + "}");
  EXPECT_EQ(no_token, (json{{"ok", false},
                            {"value", R"("command vcam_start: missing argument \"token\"")"}}));
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(recorded(page, "__status").empty());
  EXPECT_EQ(page.invoke("vcam_status")["value"], IDLE_STATUS);

  auto started =
      page.invoke("vcam_start", json{{"wsUrl", server.url()}, {"token", token("session")}}.dump());
  ASSERT_TRUE(started["ok"].get<bool>()) << started;
  EXPECT_TRUE(eventually([&] { return contains(states(page), "streaming"); }, 30s))
      << testing::PrintToString(recorded(page, "__status")) << app.log();
  auto seen = states(page);
  EXPECT_TRUE(contains(seen, "connecting"));
  EXPECT_TRUE(contains(seen, "waiting_for_persona"));
  EXPECT_EQ(
      json::parse(recorded(page, "__status").back()),
      json::parse(R"({"platform":"linux","appVersion":")" APP_VERSION R"(",)" DRIVER_OUTSIDE
                  R"("vcam":{"state":"streaming","source_width":1280,"source_height":720}})"));
  page.eval("new Promise(r => setTimeout(r, 300))");  // let the page paint the new state
  save(fs::path(ARTEFACT_DIR) / "shell-dev-page-streaming.png", page.screenshot_png());
  display->screenshot("shell-screen-streaming");

  EXPECT_EQ(page.invoke("vcam_stop"), (json{{"ok", true}, {"value", IDLE_STATUS}}));
  EXPECT_TRUE(eventually([&] { return states(page).back() == "idle"; }, 10s));

  // A token the server refuses: the error reply and an error event with the same text.
  auto refused = page.invoke(
      "vcam_start", json{{"wsUrl", server.url()}, {"token", token("session", "wrong")}}.dump());
  ASSERT_FALSE(refused["ok"].get<bool>());
  const auto message = json::parse(refused["value"].get<std::string>()).get<std::string>();
  EXPECT_TRUE(message.starts_with("could not join the room: ")) << message;
  EXPECT_TRUE(eventually(
      [&] {
        auto last = json::parse(recorded(page, "__status").back());
        return last["vcam"] == json{{"state", "error"}, {"message", message}};
      },
      10s, 200ms))
      << testing::PrintToString(recorded(page, "__status"));
}

TEST(ShellApp, RefusesEveryCommandToPagesOfOtherOrigins) {
  // The same front end, one port further: not a granted origin.
  const int port = testproc::free_port(SOCK_STREAM);
  const auto home = fresh_home("origin");
  StaticServer other(port, WEB_DEV_DIR, home / "web.log");
  App app(*display, home, {"http://localhost:" + std::to_string(port) + "/"});
  auto& page = app.page();
  for (const char* command : {"dev_log", "vcam_start", "vcam_stop", "vcam_status", "vcam_install",
                              "tray_update", "listen", "unlisten", "plugin:window|close"}) {
    SCOPED_TRACE(command);
    auto reply = page.invoke(
        command,
        R"({"msg":"x","wsUrl":"ws://x","token":"t","state":null,"event":"vcam-status","id":1})");
    EXPECT_EQ(
        reply,
        (json{{"ok", false},
              {"value",
               json("command " + std::string(command) + " is not allowed on this page").dump()}}));
  }
  // The channel itself is out of the page's reach, in the main frame and in frames.
  EXPECT_EQ(page.eval("typeof window.qt"), "undefined");
  EXPECT_EQ(page.eval("new Promise(r => { const f = document.createElement('iframe'); f.src = "
                      "'/dev.css'; f.onload = () => r(typeof f.contentWindow.qt + ' ' + "
                      "typeof f.contentWindow.vantorel); document.body.appendChild(f); })"),
            "undefined undefined");
}

// Pages of any host, over HTTPS and plain HTTP, from one folder on loopback: the app's Chromium
// uses hosted_pages.py as its proxy, so pages of the granted origins and of look-alikes load here.
class HostedPages {
 public:
  HostedPages() : dir_(testproc::make_temp_dir("vantorel-pages")) {
    std::ofstream(dir_ / "index.html") << "<!doctype html><title>page</title><p>a page</p>";
    // Reports to its parent whether the bridge reached it, or its parent's through it.
    std::ofstream(dir_ / "frame.html")
        << "<!doctype html><script>let top_bridge; try { top_bridge = typeof window.top.vantorel; "
           "} catch (e) { top_bridge = 'unreachable'; } parent.postMessage(JSON.stringify({own: "
           "typeof window.vantorel, top: top_bridge, qt: typeof window.qt}), '*');</script>";
    testproc::capture({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                       "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                       "/CN=vantorel pages", "-keyout", (dir_ / "key.pem").string(), "-out",
                       (dir_ / "cert.pem").string()});
    server_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"python3", HOSTED_PAGES_SCRIPT, dir_.string(),
                                 (dir_ / "cert.pem").string(), (dir_ / "key.pem").string()},
        (dir_ / "server.log").string());
    if (!eventually([&] { return proxy_port() != 0; }, 20s)) {
      throw std::runtime_error("the page server did not start: " + server_->output());
    }
    other_ =
        std::make_unique<StaticServer>(testproc::free_port(SOCK_STREAM), dir_, dir_ / "other.log");
  }
  ~HostedPages() {
    server_.reset();
    other_.reset();
    fs::remove_all(dir_);
  }
  // Chromium's options: every host but loopback through the proxy, its certificate accepted.
  [[nodiscard]] std::string chromium_flags() const {
    return "--proxy-server=http://127.0.0.1:" + std::to_string(proxy_port()) +
           " --ignore-certificate-errors";
  }
  [[nodiscard]] const fs::path& dir() const { return dir_; }
  // The folder also served on a loopback port of its own.
  [[nodiscard]] int other_port() const { return other_->port(); }

 private:
  [[nodiscard]] int proxy_port() const {
    const auto out = server_->output();
    return out.find('\n') == std::string::npos ? 0 : std::atoi(out.c_str());
  }
  fs::path dir_;
  std::unique_ptr<testproc::Process> server_;
  std::unique_ptr<StaticServer> other_;
};

constexpr const char* COMMANDS[] = {"dev_log",      "vcam_start",  "vcam_stop", "vcam_status",
                                    "vcam_install", "tray_update", "listen",    "unlisten"};

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Started on another granted origin (here the app's own pages), the app grants nothing to the
// development server's origin: a page that sends the window there (to a local port anyone may
// serve) gets no command.
TEST(ShellApp, TheDevelopmentOriginIsGrantedOnlyToAnAppStartedOnIt) {
  App app(*display, fresh_home("grant-dev"), {.web_url = "qrc:/vantorel/dist/index.html"});
  auto& page = app.page();
  EXPECT_EQ(page.invoke("vcam_status"), (json{{"ok", true}, {"value", IDLE_STATUS}}));
  page.navigate(DEV_PAGE);
  ASSERT_EQ(page.eval("typeof window.vantorel"), "object");
  for (const char* command : COMMANDS) {
    EXPECT_EQ(
        page.invoke(command, R"({"event":"vcam-status","id":1})"),
        (json{{"ok", false},
              {"value",
               json("command " + std::string(command) + " is not allowed on this page").dump()}}))
        << command;
  }
}

TEST(ShellApp, TheGrantLetsOnlyItsOriginsCallAndARefusedCallChangesNothing) {
  HostedPages pages;
  App app(*display, fresh_home("grant"),
          {.web_url = DEV_PAGE, .env = {"QTWEBENGINE_CHROMIUM_FLAGS=" + pages.chromium_flags()}});
  auto& page = app.page();

  // Granted: every command gets past the grant. Its arguments are nested too deeply, so the
  // bridge's own check answers and no body runs; status, listen and unlisten then run for real.
  const std::string too_deep = R"({"x":)" + std::string(40, '[') + std::string(40, ']') + "}";
  const std::vector<std::string> granted{
      DEV_PAGE,
      "https://vantorel.io/",
      "https://www.vantorel.io/",
      "https://preview-1.vantorel.app/",
      "https://a.b.vantorel.app/index.html",
      "qrc:/vantorel/dist/index.html",
  };
  for (const auto& url : granted) {
    SCOPED_TRACE(url);
    page.navigate(url);
    ASSERT_EQ(page.eval("typeof window.vantorel"), "object");
    for (const char* command : COMMANDS) {
      EXPECT_EQ(page.invoke(command, too_deep),
                (json{{"ok", false},
                      {"value", json("command " + std::string(command) +
                                     ": arguments are nested deeper than 32 levels")
                                    .dump()}}))
          << command;
    }
    EXPECT_EQ(page.invoke("vcam_status"), (json{{"ok", true}, {"value", IDLE_STATUS}}));
    const auto listener = page.invoke("listen", R"({"event":"vcam-status"})");
    ASSERT_TRUE(listener["ok"].get<bool>()) << listener;
    EXPECT_EQ(page.invoke("unlisten", R"({"event":"vcam-status","id":)" +
                                          listener["value"].get<std::string>() + "}"),
              (json{{"ok", true}, {"value", "null"}}));
  }
  EXPECT_EQ(count(app.log(), "refused command"), 0u) << app.log();

  // Refused: arguments every command would accept, a live session record among them.
  const std::string args =
      R"({"msg":"x","wsUrl":"ws://127.0.0.1:1","token":"t","event":"vcam-status","id":1,)" +
      std::string(LIVE_SESSION).substr(1);
  const auto all_refused = [&](const std::string& where) {
    SCOPED_TRACE(where);
    ASSERT_EQ(page.eval("typeof window.vantorel"), "object");
    for (const char* command : COMMANDS) {
      EXPECT_EQ(
          page.invoke(command, args),
          (json{
              {"ok", false},
              {"value",
               json("command " + std::string(command) + " is not allowed on this page").dump()}}));
    }
  };
  // Whether the window comes to show a whole document for which `condition` (JavaScript) holds.
  const auto arrived = [&](const std::string& condition) {
    return eventually(
        [&] {
          try {
            return page.eval(condition + " && document.readyState === 'complete'") == json(true);
          } catch (const std::exception&) {
            return false;  // between two documents
          }
        },
        20s, 200ms);
  };
  const auto file_page = pages.dir() / "index.html";
  const std::vector<std::string> refused{
      "http://localhost:" + std::to_string(pages.other_port()) + "/",  // another port
      "https://vantorel.io.evil.test/",
      "https://evilvantorel.io/",
      "https://vantorel.app/",  // the preview domain itself: only its sub-domains are granted
      "http://vantorel.io/",    // http for an https origin
      "data:text/html,<p>data</p>",
      "file://" + file_page.string(),
      "about:blank",
  };
  std::size_t refusals = 0;
  for (const auto& url : refused) {
    page.navigate(url);
    all_refused(url);
    refusals += std::size(COMMANDS);
  }

  // A blob document made by a granted page.
  page.navigate("https://vantorel.io/");
  page.eval(
      "location.href = URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'})); true");
  ASSERT_TRUE(arrived("location.protocol === 'blob:'")) << "no blob document within 20 s";
  all_refused("blob:");
  refusals += std::size(COMMANDS);

  // Frames never get the bridge, nor reach their parent's: a refused page inside a granted one,
  // and a granted page inside a refused one (whose own calls are refused).
  const auto framed = [&](const std::string& frame) {
    return json::parse(page.eval("new Promise(r => { addEventListener('message', e => r(e.data), "
                                 "{once: true}); const f = "
                                 "document.createElement('iframe'); f.src = " +
                                 json(frame).dump() + "; document.body.appendChild(f); })")
                           .get<std::string>());
  };
  const json no_bridge{{"own", "undefined"}, {"top", "unreachable"}, {"qt", "undefined"}};
  page.navigate("https://www.vantorel.io/");
  EXPECT_EQ(framed("https://evilvantorel.io/frame.html"), no_bridge);
  page.navigate("https://evilvantorel.io/");
  EXPECT_EQ(framed("https://www.vantorel.io/frame.html"), no_bridge);
  all_refused("a refused page framing a granted one");
  refusals += std::size(COMMANDS);

  // Every refusal was logged, and nothing else happened: the relay never started.
  EXPECT_EQ(count(app.log(), "refused command"), refusals) << app.log();
  page.navigate(DEV_PAGE);
  EXPECT_EQ(page.invoke("vcam_status"), (json{{"ok", true}, {"value", IDLE_STATUS}}));

  // A page that leaves for a refused origin with calls still in flight: those the bridge judges
  // after the navigation are refused, and the new page's own calls are refused.
  page.eval(
      "for (let i = 0; i < 20; i++) window.vantorel.invoke('vcam_status');"
      "location.href = 'https://evilvantorel.io/'; true");
  ASSERT_TRUE(arrived("location.host === 'evilvantorel.io'"))
      << "the window did not reach evilvantorel.io within 20 s";
  all_refused("after leaving a granted page");

  // The way back, as a sign-in comes back: a refused site's script sends the window to a granted
  // one (another site, so another renderer process), whose calls are answered.
  page.eval("location.href = 'https://vantorel.io/'; true");
  ASSERT_TRUE(arrived("location.host === 'vantorel.io'"))
      << "the window did not come back to vantorel.io within 20 s";
  EXPECT_EQ(page.invoke("vcam_status"), (json{{"ok", true}, {"value", IDLE_STATUS}}));

  // A second window is never made: its address goes to the system's opener.
  page.navigate(DEV_PAGE);
  page.eval("window.open('https://www.vantorel.io/'); true");
  EXPECT_TRUE(eventually([&] { return !app.opened_urls().empty(); }, 10s));
  EXPECT_EQ(app.opened_urls(), std::vector<std::string>{"https://www.vantorel.io/"});
  EXPECT_EQ(display->windows("Vantorel").size(), 1u);

  // No session record was stored: quitting does not ask.
  display->click_tray();
  display->key("Up Return");  // "Quit Vantorel"
  EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
  EXPECT_TRUE(display->windows("Quit Vantorel?").empty());
}

TEST(ShellApp, HandsNewWindowsToTheSystemOpenerAndKeepsOneWindow) {
  App app(*display, fresh_home("opener"), {DEV_PAGE});
  auto& page = app.page();
  // A page's own popups, with no click, go nowhere. (The harness's own calls count as clicks,
  // and Chromium treats a page as clicked for 5 s after one.)
  std::this_thread::sleep_for(6s);
  page.eval("for (let i = 0; i < 26; ++i) window.open('https://example.org/ad' + i); true", false);
  std::this_thread::sleep_for(1100ms);
  EXPECT_TRUE(app.opened_urls().empty());
  // One window a click: each of these is its own click, a little over a second apart.
  for (const char* url : {"https://example.org/help?x=1",
                          "mailto:help@vantorel.io?subject=Hi&attach=/home/u/.ssh/id_ed25519&"
                          "Attachment=%2Fetc%2Fshadow&body=x",
                          "file:///etc/passwd", "javascript:alert(1)"}) {
    page.eval("window.open(" + json(url).dump() + "); true");
    std::this_thread::sleep_for(1100ms);
  }
  EXPECT_TRUE(eventually([&] { return app.opened_urls().size() >= 2; }, 10s));
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app.opened_urls(),
            (std::vector<std::string>{"https://example.org/help?x=1",
                                      "mailto:help@vantorel.io?subject=Hi&body=x"}));
  // Chromium itself blanks the file address; either way it is refused, not opened.
  EXPECT_NE(app.log().find("refused to open \""), std::string::npos) << app.log();
  EXPECT_EQ(display->windows("Vantorel").size(), 1u);
  EXPECT_EQ(page.eval("location.href"), DEV_PAGE);

  // A burst from one click opens one.
  page.eval("for (let i = 0; i < 5; ++i) window.open('https://example.org/burst' + i); true");
  std::this_thread::sleep_for(2s);
  const auto opened = app.opened_urls();
  EXPECT_EQ(std::vector<std::string>(opened.begin() + 2, opened.end()),
            (std::vector<std::string>{"https://example.org/burst0"}));
}

// Every navigation is decided in one place: the web stays in the window, a mailto address goes to
// the opener with only a message's fields when the user asked for it, and no other scheme reaches
// the desktop's handlers, whether the page or a frame in it goes there.
TEST(ShellApp, NavigationsToOtherSchemesNeverReachTheDesktopsHandlers) {
  App app(*display, fresh_home("schemes"), {DEV_PAGE});
  check_navigation_rules(app);
}

// Where the system refuses user namespaces, in each of the two ways Ubuntu 24.04 does (the tests'
// launcher, around the app and all it starts), started by a user without privileges as people
// are: the window shows the development front end without its sandbox, says why in its log and
// once in a notice, keeps the navigation rules, goes over plain http only to this computer (a
// sign-in's other sites over https still load), and relays.
class RefusedNamespaces : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

TEST_P(RefusedNamespaces, TheWindowRunsWithoutItsSandboxAndKeepsItsRules) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start the app as another user";
  const auto [mode, reason] = GetParam();
  HostedPages pages;
  testproc::LiveKitServer server{LIVEKIT_SERVER_BIN};
  testproc::Process sim({PERSONA_SIM_BIN, "run", "--url", server.url(), "--room", "session",
                         "--ice", "stun:127.0.0.1:3478", "--size", "1280x720"},
                        (server.dir() / "sim.log").string());
  const auto home = fresh_home(std::string("refused-") + mode);
  ASSERT_EQ(testproc::capture({"chown", "-R", "65534:65534", home.string()}), "");
  App app(*display, home,
          {.web_url = DEV_PAGE,
           .env = {"QTWEBENGINE_CHROMIUM_FLAGS=" + pages.chromium_flags()},
           .wrapper = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                       REFUSE_USERNS_BIN, mode}});
  auto& page = app.page();
  EXPECT_NE(app.log().find(std::string("the web view runs without its sandbox: ") + reason),
            std::string::npos)
      << app.log();
  EXPECT_TRUE(eventually(
      [&] { return display->windows("Vantorel runs without its web sandbox").size() == 1; }, 20s))
      << app.log();
  display->screenshot(std::string("shell-refused-") + mode);

  // Plain http to another computer stays out; https to another site, as a sign-in goes, comes in.
  page.eval("location.href = 'http://vantorel.io/'; true", false);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(page.eval("location.href", false), DEV_PAGE);
  EXPECT_NE(app.log().find("refused to go to \"http://vantorel.io/\": without its sandbox the "
                           "window opens only https addresses and this computer's own"),
            std::string::npos)
      << app.log();
  page.navigate("https://vantorel.io/");
  EXPECT_EQ(page.eval("document.title"), "page");
  page.navigate(DEV_PAGE);
  check_navigation_rules(app);

  // The relay, started by the page, relays.
  page.eval("window.vantorel !== undefined");
  record_events(page);
  auto started =
      page.invoke("vcam_start", json{{"wsUrl", server.url()}, {"token", token("session")}}.dump());
  ASSERT_TRUE(started["ok"].get<bool>()) << started;
  EXPECT_TRUE(eventually([&] { return contains(states(page), "streaming"); }, 30s))
      << testing::PrintToString(recorded(page, "__status")) << app.log();
  EXPECT_EQ(page.invoke("vcam_stop")["ok"], true);
}

INSTANTIATE_TEST_SUITE_P(
    ShellApp, RefusedNamespaces,
    ::testing::Values(std::pair{"refused", "this system refuses user namespaces"},
                      std::pair{"no-privileges",
                                "this system gives user namespaces no privileges"}),
    [](const auto& param) {
      return std::string(param.param.first) == "refused" ? std::string("NamespaceRefused")
                                                         : std::string("NoPrivilegeInside");
    });

TEST(ShellApp, TrayMirrorsTheSessionAndSendsItsClicksToThePage) {
  App app(*display, fresh_home("tray"), {DEV_PAGE});
  auto& page = app.page();
  record_events(page);
  ASSERT_EQ(page.invoke("tray_update", LIVE_SESSION), (json{{"ok", true}, {"value", "null"}}));

  // A record that is not a session record is refused and changes nothing.
  auto bad = page.invoke("tray_update", R"({"state":{"status":"live","personas":[]}})");
  EXPECT_FALSE(bad["ok"].get<bool>());
  EXPECT_NE(bad["value"].get<std::string>().find("busy"), std::string::npos) << bad;

  display->click_tray();
  display->screenshot("shell-tray-menu-live");
  display->key("Down Return");  // the first enabled entry: "End Stream"
  EXPECT_TRUE(eventually([&] { return !recorded(page, "__tray").empty(); }, 10s, 200ms));
  EXPECT_EQ(recorded(page, "__tray"), (std::vector<std::string>{R"({"action":"stop"})"}));

  // The dev front end acted on "stop" (its own record went back to the app); put the live session
  // back, then choose the last persona.
  ASSERT_TRUE(front_end_pushed_its_record(page));
  ASSERT_EQ(page.invoke("tray_update", LIVE_SESSION)["ok"], true);
  display->click_tray();
  display->key("Down Down Right Down Down Return");
  EXPECT_TRUE(eventually([&] { return recorded(page, "__tray").size() == 2; }, 10s, 200ms));
  EXPECT_EQ(
      json::parse(recorded(page, "__tray").back()),
      json::parse(
          R"({"action":"persona","personaId":"at\"las</script><script>window.__owned=1</script>\u2028'); x("})"));
  EXPECT_EQ(page.eval("typeof window.__owned"), "undefined");
}

TEST(ShellApp, ClosingHidesTheWindowAndExplainsOnce) {
  App app(*display, fresh_home("close"), {DEV_PAGE});
  app.page();
  const auto marker = app.home() / "config" / "io.vantorel.desktop" / "closed-once";
  const auto main = display->windows("Vantorel");
  ASSERT_EQ(main.size(), 1u);

  display->request_close(main[0]);
  ASSERT_TRUE(eventually([&] { return display->windows("Vantorel is still running").size() == 1; },
                         10s, 200ms));
  EXPECT_TRUE(display->windows("Vantorel").empty()) << "hidden, not destroyed";
  std::ifstream in(marker, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "1");
  display->screenshot("shell-still-running-notice");
  display->keys(display->windows("Vantorel is still running")[0], "Return");
  EXPECT_TRUE(eventually([&] { return display->windows("Vantorel is still running").empty(); }, 10s,
                         200ms));
  EXPECT_TRUE(app.process().running());

  // Tray commands still reach the hidden window's page.
  auto& page = app.page();
  record_events(page);
  ASSERT_EQ(page.invoke("tray_update", R"({"state":{"busy":false,"personas":[]}})")["ok"], true);
  display->click_tray();
  display->key("Down Return");  // "Start Session"
  EXPECT_TRUE(eventually([&] { return !recorded(page, "__tray").empty(); }, 10s, 200ms));
  EXPECT_EQ(recorded(page, "__tray"), (std::vector<std::string>{R"({"action":"start"})"}));
  // The dev front end answers "start" with a queued, then a backstage session; sign out again so
  // that the app can be ended without a confirmation.
  page.eval("new Promise(r => setTimeout(r, 2500))");
  ASSERT_EQ(page.invoke("tray_update", R"({"state":null})")["ok"], true);

  // The tray's "Open Vantorel" brings it back; the second close says nothing.
  display->click_tray();
  display->key("Up Up Return");
  ASSERT_TRUE(eventually([&] { return display->windows("Vantorel").size() == 1; }, 10s, 200ms));
  display->request_close(display->windows("Vantorel")[0]);
  EXPECT_TRUE(eventually([&] { return display->windows("Vantorel").empty(); }, 10s, 200ms));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(display->windows("Vantorel is still running").empty());

  // Without the marker the notice comes again.
  fs::remove(marker);
  display->click_tray();
  display->key("Up Up Return");
  ASSERT_TRUE(eventually([&] { return display->windows("Vantorel").size() == 1; }, 10s, 200ms));
  display->request_close(display->windows("Vantorel")[0]);
  EXPECT_TRUE(eventually([&] { return display->windows("Vantorel is still running").size() == 1; },
                         10s, 200ms));
}

// The runtime folder may be deep (a checkout under a long path): the instance socket still works.
TEST(ShellApp, SecondLaunchBringsTheFirstForward) {
  const auto home = fresh_home("single-" + std::string(120, 'd'));
  ASSERT_GT((home / "runtime" / "io.vantorel.desktop.instance").string().size(), 108u);
  App app(*display, home, {DEV_PAGE});
  app.page();
  display->request_close(display->windows("Vantorel").at(0));
  ASSERT_TRUE(eventually([&] { return display->windows("Vantorel").empty(); }, 10s, 200ms));

  auto env = launch_env(home, *display);
  testproc::Process second({VANTOREL_DESKTOP_BIN}, (home / "second.log").string(), env);
  EXPECT_EQ(second.wait_exit(30s), 0) << second.output();
  EXPECT_TRUE(eventually([&] { return display->windows("Vantorel").size() == 1; }, 10s, 200ms));
  EXPECT_TRUE(app.process().running());
  EXPECT_EQ(app.log().find("second launches cannot reach"), std::string::npos) << app.log();
}

// Sends `bytes` to the running copy's instance socket; true when the copy hung up on it.
bool cut_off_after(const fs::path& socket_path, const std::string& bytes) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket_path.c_str());
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return false;
  }
  timeval limit{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const auto n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  char answer[16];
  const auto n = ::recv(fd, answer, sizeof answer, 0);
  const bool hung_up = n == 0 || (n < 0 && errno == ECONNRESET);
  ::close(fd);
  return hung_up;
}

// A running copy that does not answer (here: stopped) is still the running copy: a second launch
// says so, in a dialog too, and fails, and the first keeps its lock and its place. A copy that ends
// while a launch waits (as one that is quitting) is replaced by that launch.
TEST(ShellApp, ASecondLaunchNeverTakesOverFromACopyThatDoesNotAnswer) {
  const auto home = fresh_home("single-stopped");
  App app(*display, home, {DEV_PAGE});
  app.page();
  const auto lock = home / "runtime" / "io.vantorel.desktop.instance.lock";
  auto holder = [&] {
    std::ifstream in(lock);
    long pid = 0;
    in >> pid;
    return pid;
  };
  ASSERT_EQ(holder(), app.process().pid());

  // A client that never ends its message is cut off, not buffered without end.
  EXPECT_TRUE(
      cut_off_after(home / "runtime" / "io.vantorel.desktop.instance", std::string(1 << 20, 'x')));

  auto env = launch_env(home, *display);
  ::kill(app.process().pid(), SIGSTOP);
  testproc::Process second({VANTOREL_DESKTOP_BIN}, (home / "second.log").string(), env);
  const bool told = eventually(
      [&] { return display->windows("Vantorel is already running").size() == 1; }, 40s, 200ms);
  if (told) {
    display->screenshot("shell-already-running");
    display->keys(display->windows("Vantorel is already running")[0], "Return");
  }
  const int status = second.wait_exit(30s);
  ::kill(app.process().pid(), SIGCONT);
  EXPECT_TRUE(told) << "no dialog";
  EXPECT_EQ(status, 1) << "-1: still running";
  EXPECT_NE(second.output().find("Vantorel is already running but does not answer"),
            std::string::npos)
      << second.output();
  EXPECT_EQ(holder(), app.process().pid());

  // Once it answers again, a launch brings it forward as usual.
  testproc::Process third({VANTOREL_DESKTOP_BIN}, (home / "third.log").string(), env);
  EXPECT_EQ(third.wait_exit(30s), 0) << third.output();
  EXPECT_TRUE(app.process().running());

  // Silent again, then gone while a launch waits: that launch becomes the running copy (and loads
  // the development page, not the built-in address on the network).
  env.push_back("VANTOREL_WEB_URL=" + DEV_PAGE);
  ::kill(app.process().pid(), SIGSTOP);
  testproc::Process fourth({VANTOREL_DESKTOP_BIN}, (home / "fourth.log").string(), env);
  std::this_thread::sleep_for(2s);
  ::kill(app.process().pid(), SIGKILL);
  EXPECT_TRUE(eventually([&] { return holder() == fourth.pid(); }, 30s, 200ms)) << fourth.output();
  EXPECT_TRUE(eventually([&] { return display->windows("Vantorel").size() == 1; }, 30s, 200ms));
  EXPECT_TRUE(fourth.running()) << fourth.output();
}

// A runtime folder others can write to (as the shared temporary folder is) is not used: what
// another user leaves there (here a lock that never goes stale) cannot stop the app, which keeps
// its lock in the cache folder instead.
TEST(ShellApp, ARuntimeFolderOpenToOthersIsNotUsed) {
  const auto home = fresh_home("shared-runtime");
  const auto shared = home / "shared";
  fs::create_directories(shared);
  fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit, fs::perm_options::replace);
  save(shared / "io.vantorel.desktop.instance.lock", "1\nvantorel-desktop\nsomewhere-else\n");
  App app(*display, home, {DEV_PAGE, {"XDG_RUNTIME_DIR=" + shared.string()}});
  app.page();
  EXPECT_TRUE(
      fs::exists(home / "cache" / "vantorel-runtime" / "io.vantorel.desktop.instance.lock"));
  EXPECT_EQ(fs::status(home / "cache" / "vantorel-runtime").permissions(), fs::perms::owner_all);
  EXPECT_TRUE(app.process().running());
}

// Without a tray host there is no way back to a hidden window: closing quits (asking first while a
// session runs), and no notice points at an icon that is not there. Hiding returns with a host.
TEST(ShellApp, WithoutATrayHostClosingTheWindowQuits) {
  Display bare(Display::Tray::None);
  const auto home = fresh_home("no-tray");
  {
    App app(bare, home, {DEV_PAGE});
    auto& page = app.page();
    EXPECT_NE(app.log().find("no system tray on this desktop"), std::string::npos) << app.log();
    ASSERT_EQ(page.invoke("tray_update", LIVE_SESSION)["ok"], true);
    bare.request_close(bare.windows("Vantorel").at(0));
    ASSERT_TRUE(eventually([&] { return bare.windows("Quit Vantorel?").size() == 1; }, 10s, 200ms));
    bare.keys(bare.windows("Quit Vantorel?")[0], "Escape");
    EXPECT_TRUE(eventually([&] { return bare.windows("Quit Vantorel?").empty(); }, 10s, 200ms));
    EXPECT_TRUE(app.process().running());
    EXPECT_EQ(bare.windows("Vantorel").size(), 1u) << "cancelled: the window stays";

    // A tray host appears: the window hides again and the notice explains it.
    bare.start_tray();
    ASSERT_EQ(page.invoke("tray_update", R"({"state":null})")["ok"], true);
    bare.request_close(bare.windows("Vantorel").at(0));
    EXPECT_TRUE(eventually([&] { return bare.windows("Vantorel is still running").size() == 1; },
                           10s, 200ms));
    EXPECT_TRUE(bare.windows("Vantorel").empty());
    EXPECT_TRUE(app.process().running());
    bare.keys(bare.windows("Vantorel is still running").at(0), "Return");
    bare.click_tray();
    bare.key("Up Return");  // "Quit Vantorel"
    EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
  }
  // The host is gone again; signed out, closing quits at once.
  bare.stop_tray();
  std::filesystem::remove(home / "config" / "io.vantorel.desktop" / "closed-once");
  App app(bare, home, {DEV_PAGE});
  app.page();
  bare.request_close(bare.windows("Vantorel").at(0));
  EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
  EXPECT_TRUE(bare.windows("Vantorel is still running").empty());
  EXPECT_FALSE(std::filesystem::exists(home / "config" / "io.vantorel.desktop" / "closed-once"));
}

// Sends a call the way the page's own script could: the argument text is whatever the page wrote.
json raw_call(Page& page, const std::string& command, const std::string& args_expression) {
  return page.eval(
      "new Promise(resolve => { const id = 0x7ffffff0;"
      " const onReply = e => { const m = JSON.parse(e.detail);"
      "  if (m.kind !== 'settled' || m.id !== id) return;"
      "  document.removeEventListener('vantorel-bridge:reply', onReply);"
      "  resolve({ok: m.ok, value: m.json}); };"
      " document.addEventListener('vantorel-bridge:reply', onReply);"
      " document.dispatchEvent(new CustomEvent('vantorel-bridge:call', {detail: JSON.stringify("
      "  {id, command: " +
      json(command).dump() + ", args: " + args_expression + "})})); })");
}

// One call must not crash or freeze the app: duplicate keys, deep nesting, sheer size and long
// persona lists are refused with the bridge's own errors, and the app answers at once afterwards.
TEST(ShellApp, RefusesCallsThatCouldCrashOrFreezeTheApp) {
  App app(*display, fresh_home("hostile-args"), {DEV_PAGE});
  auto& page = app.page();
  record_events(page);
  ASSERT_EQ(page.invoke("tray_update", LIVE_SESSION)["ok"], true);

  struct Case {
    const char* name;
    const char* command;
    std::string args;  // a script expression giving the argument text
    std::string error;
  };
  const Case cases[] = {
      {"a repeated key", "tray_update",
       json(R"({"state":{"busy":false,"busy":true,"personas":[]}})").dump(),
       "command tray_update: duplicate key \"busy\" in the arguments"},
      {"personas nested 100,000 deep", "tray_update",
       "'{\"state\":{\"busy\":false,\"personas\":' + '['.repeat(100000) + ']'.repeat(100000) + "
       "'}}'",
       "command tray_update: arguments are nested deeper than 32 levels"},
      {"2 MB of log text", "dev_log", "JSON.stringify({msg: 'x'.repeat(2000000)})",
       "command dev_log: arguments are larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto begin = std::chrono::steady_clock::now();
    auto reply = raw_call(page, c.command, c.args);
    EXPECT_EQ(reply, (json{{"ok", false}, {"value", json(c.error).dump()}}));
    auto status = page.invoke("vcam_status");
    EXPECT_EQ(status["ok"], true);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_TRUE(app.process().running());
  }

  // A long persona list is taken whole, quickly; the menu shows the first ones.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(raw_call(page, "tray_update",
                     "JSON.stringify({state: {status: 'live', busy: false, personas: "
                     "Array.from({length: 30000}, (_, i) => ({id: 'p' + i, name: 'P'}))}})"),
            (json{{"ok", true}, {"value", "null"}}));
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);

  // The tray shows the live session: its first entry ends the stream.
  display->click_tray();
  display->key("Down Return");
  EXPECT_TRUE(eventually([&] { return !recorded(page, "__tray").empty(); }, 10s, 200ms));
  EXPECT_EQ(recorded(page, "__tray"), (std::vector<std::string>{R"({"action":"stop"})"}));
}

// The relay joins the room and the front end reports a live session.
void start_live_session(Page& page, const testproc::LiveKitServer& server) {
  ASSERT_TRUE(page.invoke("vcam_start",
                          json{{"wsUrl", server.url()}, {"token", token("session")}}.dump())["ok"]
                  .get<bool>());
  ASSERT_EQ(page.invoke("tray_update", LIVE_SESSION)["ok"], true);
}

// The system ending the app (logout, shutdown) is an exit nobody can be asked about: the relay
// leaves the room and the app ends, with no dialog.
TEST(ShellApp, SigtermWhileASessionRunsLeavesTheRoomAndEndsWithoutAsking) {
  testproc::LiveKitServer server{LIVEKIT_SERVER_BIN};
  App app(*display, fresh_home("sigterm-live"), {DEV_PAGE});
  auto& page = app.page();
  ASSERT_NO_FATAL_FAILURE(start_live_session(page, server));
  ::kill(app.process().pid(), SIGTERM);
  EXPECT_EQ(app.process().wait_exit(30s), 0) << "-1: still running\n" << app.log();
  EXPECT_NE(app.log().find("vcam: left room"), std::string::npos) << app.log();
  EXPECT_TRUE(display->windows("Quit Vantorel?").empty());
}

TEST(ShellApp, QuitWithoutASessionExitsAtOnce) {
  App app(*display, fresh_home("quit-idle"), {DEV_PAGE});
  app.page();
  display->click_tray();
  display->key("Up Return");  // the last entry: "Quit Vantorel"
  EXPECT_EQ(app.process().wait_exit(20s), 0) << app.log();
  EXPECT_TRUE(display->windows("Quit Vantorel?").empty());
}

TEST(ShellApp, QuitAsksWhileASessionRunsAndLeavesTheRoomFirst) {
  testproc::LiveKitServer server{LIVEKIT_SERVER_BIN};
  App app(*display, fresh_home("quit-live"), {DEV_PAGE});
  auto& page = app.page();
  ASSERT_NO_FATAL_FAILURE(start_live_session(page, server));

  display->click_tray();
  display->key("Up Return");
  ASSERT_TRUE(
      eventually([&] { return display->windows("Quit Vantorel?").size() == 1; }, 10s, 200ms));
  display->screenshot("shell-quit-confirmation");
  display->keys(display->windows("Quit Vantorel?")[0], "Escape");  // Cancel
  EXPECT_TRUE(eventually([&] { return display->windows("Quit Vantorel?").empty(); }, 10s, 200ms));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(app.process().running());
  EXPECT_EQ(json::parse(page.invoke("vcam_status")["value"].get<std::string>())["vcam"]["state"],
            "waiting_for_persona");

  // Two requests, two dialogs; confirming one quits, after the relay has left the room.
  display->click_tray();
  display->key("Up Return");
  display->click_tray();
  display->key("Up Return");
  ASSERT_TRUE(
      eventually([&] { return display->windows("Quit Vantorel?").size() == 2; }, 10s, 200ms));
  display->keys(display->windows("Quit Vantorel?")[0], "Return");  // Quit
  EXPECT_EQ(app.process().wait_exit(30s), 0) << app.log();
  EXPECT_NE(app.log().find("vcam: left room"), std::string::npos) << app.log();
}

TEST(ShellApp, RefusesAWebUrlThatIsNotAUrlAndSaysWhy) {
  struct Case {
    const char* name;
    const char* value;
    const char* message;
  };
  const Case cases[] = {
      {"spaces", "not a url", "VANTOREL_WEB_URL must be a URL: Invalid "},
      {"relative", "streaming/x", "VANTOREL_WEB_URL must be a URL: relative URL without a base\n"},
      {"empty", "", "VANTOREL_WEB_URL must be a URL: relative URL without a base\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto home = fresh_home(std::string("bad-url-") + c.name);
    auto env = launch_env(home, *display);
    env.push_back(std::string("VANTOREL_WEB_URL=") + c.value);
    testproc::Process app({VANTOREL_DESKTOP_BIN}, (home / "app.log").string(), env);
    const int status = app.wait_exit(30s);
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1);
    EXPECT_NE(app.output().find(c.message), std::string::npos) << app.output();
    EXPECT_TRUE(display->windows("Vantorel").empty());
  }
}

}  // namespace
}  // namespace shelltest
