// The shell's decisions that need no window: the compiled-in configuration and its grant, the
// bridge's argument checks, tray clicks, and whether quitting must ask first.
#include <gtest/gtest.h>

#include <stdexcept>

#include "app/app_state.hpp"
#include "app/command_table.hpp"
#include "config/build_settings.hpp"
#include "config/packaged_config.hpp"
#include "tray/tray_command.hpp"
#include "tray/tray_model.hpp"

namespace desktop {
namespace {

// Gives the other tests the configuration compiled into the program. A parse failure is recorded
// with EXPECT because ASSERT cannot be used in a function that returns a value; the caller then
// gets a default PackagedConfig, so its own checks run on empty values instead of reading a result
// that is not there.
PackagedConfig built_in() {
  auto config = read_packaged_config(packaged_config_text());
  EXPECT_TRUE(config.has_value()) << (config ? "" : config.error().message);
  return config.value_or(PackagedConfig{});
}

TEST(PackagedConfig, CarriesTheReleaseValues) {
  auto c = built_in();
  EXPECT_EQ(c.product_name, "Vantorel");
  EXPECT_EQ(c.version, APP_VERSION) << "the project's version";
  EXPECT_EQ(c.identifier, "io.vantorel.desktop");
  EXPECT_EQ(c.main_binary_name, "vantorel-desktop");
  EXPECT_EQ(c.camera_extension, "io.vantorel.desktop.camera");
  EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                               "icons/128x128@2x.png", "icons/icon.icns",
                                               "icons/icon.ico"}));
  // This stops the test on a wrong count, because the next lines index the first endpoint.
  ASSERT_EQ(c.updater.endpoints.size(), 1u);
  // Only the scheme and the file name at the end are pinned; the host and the path between them
  // may change without touching this test.
  EXPECT_TRUE(c.updater.endpoints[0].starts_with("https://"));
  EXPECT_TRUE(c.updater.endpoints[0].ends_with("/latest.json"));
  // Only the length is compared, so a truncated key or one that gained a line break fails here.
  EXPECT_EQ(c.updater.pubkey.size(), 152u);
  EXPECT_EQ(c.updater.windows_install_mode, "passive");
  EXPECT_EQ(c.permissions.size(), 14u);  // six allow/deny pairs and the two event permissions
  // The set compares by content, so the order in the configuration does not matter. The
  // transparent comparator is part of the type and has to match that of grant.commands for the
  // comparison to compile.
  EXPECT_EQ(c.grant.commands, (std::set<std::string, std::less<>>{
                                  "dev_log", "listen", "tray_update", "unlisten", "vcam_install",
                                  "vcam_start", "vcam_status", "vcam_stop"}));
}

// Puts one granted command, vcam_status, to the grant from many origins, so a difference between
// rows can only come from the origin. Scheme, host and port all count: localhost is granted over
// http on port 3000, but not on 3001 and not over https.
TEST(PackagedConfig, GrantsTheMainWindowOnTheTrustedOriginsOnly) {
  const auto grant = built_in().grant;
  struct Case {
    const char* name;
    // Scheme, host and port, with {} where the address names no port. For https that equals 443,
    // so both forms of the public domain are granted while 8443 is not.
    Origin origin;
    bool allowed;
  };
  // The preview wildcard covers hosts with at least one label before vantorel.app, at any depth. A
  // plain suffix comparison would also let evilvantorel.app through, and a prefix comparison would
  // accept vantorel.io.example.com; both rows must stay refused.
  const Case cases[] = {
      {"the app's own pages", {"qrc", "", {}}, true},
      {"public domain", {"https", "vantorel.io", {}}, true},
      {"public domain, explicit port", {"https", "vantorel.io", 443}, true},
      {"www host", {"https", "www.vantorel.io", {}}, true},
      {"a preview deployment", {"https", "pr-12.vantorel.app", {}}, true},
      {"a deeper preview host", {"https", "a.b.vantorel.app", {}}, true},
      {"dev server", {"http", "localhost", 3000}, true},
      {"the preview domain itself", {"https", "vantorel.app", {}}, false},
      {"a look-alike suffix", {"https", "evilvantorel.app", {}}, false},
      {"trusted name inside another domain", {"https", "vantorel.io.example.com", {}}, false},
      {"plain http on the public domain", {"http", "vantorel.io", {}}, false},
      {"another port on localhost", {"http", "localhost", 3001}, false},
      {"dev server over https", {"https", "localhost", 3000}, false},
      {"another port on the public domain", {"https", "vantorel.io", 8443}, false},
      {"a shared hosting domain", {"https", "vantorel.vercel.app", {}}, false},
      {"a local file", {"file", "", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grant.allows("main", c.origin, "vcam_status"), c.allowed);
  }
  const Origin trusted{"https", "vantorel.io", {}};
  EXPECT_FALSE(grant.allows("other", trusted, "vcam_status")) << "only the window labelled main";
  // The origin and window are granted here, so a refusal depends on the command name alone. Being
  // allowed to listen does not bring emit with it, and an empty name matches nothing.
  for (const char* command :
       {"window_close", "dialog_message", "process_exit", "update_install", "emit", ""}) {
    EXPECT_FALSE(grant.allows("main", trusted, command)) << command;
  }
}

// The development server's origin stays granted only to an app started on it.
TEST(PackagedConfig, TheDevelopmentOriginOnlyForAnAppStartedOnIt) {
  // The built-in grant already contains this origin, so what is tested is its removal when the app
  // started elsewhere.
  const Origin dev{"http", "localhost", 3000};
  const Origin trusted{"https", "www.vantorel.io", {}};
  struct Case {
    const char* name;
    Origin start;
    bool dev_granted;
  };
  // The start address has to match in full: localhost on port 3001 does not keep the grant for
  // port 3000. The second row builds its origin afresh to show that equal values are enough.
  const Case cases[] = {
      {"started on the dev server", dev, true},
      {"started on the dev server, another page", {"http", "localhost", 3000}, true},
      {"started on the built-in address", trusted, false},
      {"started on the app's own pages", {"qrc", "", {}}, false},
      {"started on another local port", {"http", "localhost", 3001}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row needs its own copy because the next call edits the grant in place; a shared one
    // would carry a removal from one row into those after it.
    auto grant = built_in().grant;
    // Removes at most the development origin. The checks below it confirm that the public site and
    // the app's own pages can still call, wherever the app was started.
    keep_dev_origin_only_when_started_on_it(grant, build::DEV_ORIGIN_PATTERN, c.start);
    EXPECT_EQ(grant.allows("main", dev, "vcam_start"), c.dev_granted);
    EXPECT_TRUE(grant.allows("main", trusted, "vcam_start"));
    EXPECT_TRUE(grant.allows("main", {"qrc", "", {}}, "vcam_start"));
  }
}

// Every row but the first takes the good text and changes a single place, so the expected message
// can only come from that change. The messages are compared whole, including the path of the field
// at fault.
TEST(PackagedConfig, RejectsBrokenConfigurations) {
  const std::string good(packaged_config_text());
  // Returns a changed copy and leaves the good text alone. Only the first occurrence is replaced.
  // A fragment that no longer occurs in the configuration is reported by name, and the replacement
  // is skipped because std::string::replace throws when given npos.
  auto with = [&](std::string_view from, std::string_view to) {
    auto text = good;
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // The pubkey row keeps the JSON valid: "pubkey": "abc" would become "pubkey": 1, "x": "abc", so
  // the old value moves to an unknown key and only the type of pubkey is wrong.
  const Case cases[] = {
      {"not JSON", "{", "not a JSON object"},
      {"bad version", with("\"1.0.2\"", "\"1.0\""), "version: \"1.0\" is not a semantic version"},
      {"undefined permission", with("\"allow-vcam-stop\",\n", "\"allow-vcam-halt\",\n"),
       "grant.permissions: \"allow-vcam-halt\" is not defined"},
      {"bad origin", with("\"https://vantorel.io/*\"", "\"https://vantorel.io/app\""),
       "grant.origins: invalid origin pattern \"https://vantorel.io/app\": the path must be "
       "\"/*\""},
      {"pubkey not text", with("\"pubkey\": \"", "\"pubkey\": 1, \"x\": \""),
       "updater.pubkey: must be a string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = read_packaged_config(c.text);
    // Reading error() from a result that holds a value is undefined, so the test has to stop here
    // if the text was accepted.
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().message, c.error);
  }
}

// Grants and denies the same command in one list and expects the denial to take it out, whichever
// other commands are allowed.
TEST(PackagedConfig, DenialsWin) {
  auto text = std::string(packaged_config_text());
  // The search text runs on into the next entry to pick the right place, but only its first 16
  // characters, "allow-dev-log" with its quotes and comma, are replaced. The allow entry is put
  // back with the denial after it, and the final comma keeps the list valid before the tray entry.
  // If the layout of the configuration changes, find returns npos and replace throws, which fails
  // the test.
  text.replace(text.find("\"allow-dev-log\",\n      \"allow-tray"), 16,
               "\"allow-dev-log\", \"deny-dev-log\",");
  auto read = read_packaged_config(text);
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_FALSE(read->grant.commands.contains("dev_log"));
  // A denial removes its own command and leaves the rest of the grant standing.
  EXPECT_TRUE(read->grant.commands.contains("vcam_status"));
}

// The whole text has to match, so a leading v or a trailing space is refused. Three numbers are
// required; a lone 0 is fine but 01 is not, and a hyphen must be followed by a pre-release part.
TEST(SemanticVersion, Forms) {
  for (const char* good :
       {"1.0.2", "0.0.0", "10.20.30", "1.0.0-beta.1", "1.0.0+build.5", "1.0.0-rc.1+sha.abc"}) {
    EXPECT_TRUE(is_semantic_version(good)) << good;
  }
  for (const char* bad : {"1.0", "01.0.0", "1.0.0-", "v1.0.0", "1.0.0 ", ""}) {
    EXPECT_FALSE(is_semantic_version(bad)) << bad;
  }
}

// Covers the first check of a call, which looks only at the presence and the type of the named
// arguments. Unknown extra keys pass. A null counts as present: it is a wrong type for wsUrl but a
// valid state for tray_update. An empty state object passes too, since its fields are looked at
// later, when the command body runs.
TEST(CommandTable, ChecksArgumentsByNameAndType) {
  struct Case {
    const char* command;
    const char* args;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"vcam_start", R"({"wsUrl":"ws://h","token":"t"})", nullptr},
      {"vcam_start", R"({"wsUrl":"ws://h","token":"t","extra":1})", nullptr},
      {"vcam_start", R"({"wsUrl":"ws://h"})", "command vcam_start: missing argument \"token\""},
      {"vcam_start", R"({"wsUrl":"ws://h","token":7})",
       "command vcam_start: argument \"token\" must be a string"},
      {"vcam_start", R"({"wsUrl":null,"token":"t"})",
       "command vcam_start: argument \"wsUrl\" must be a string"},
      {"vcam_start", R"(["ws://h","t"])", "command vcam_start: arguments must be an object"},
      {"dev_log", R"({"msg":"hello"})", nullptr},
      {"dev_log", R"({})", "command dev_log: missing argument \"msg\""},
      {"tray_update", R"({"state":null})", nullptr},
      {"tray_update", R"({"state":{}})", nullptr},
      {"tray_update", R"({"state":"live"})",
       "command tray_update: argument \"state\" must be an object or null"},
      {"tray_update", R"({})", "command tray_update: missing argument \"state\""},
      {"vcam_status", R"({})", nullptr},
      {"unlisten", R"({"event":"vcam-status","id":1.5})",
       "command unlisten: argument \"id\" must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    const auto* command = find_command(c.command);
    // The next line dereferences the pointer, and find_command returns null for a name it does not
    // know, as the last check of this test shows.
    ASSERT_NE(command, nullptr);
    auto checked = check_args(*command, nlohmann::json::parse(c.args));
    if (c.error) {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().message, c.error);
    } else {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // from a result that holds a value.
      EXPECT_TRUE(checked.has_value()) << checked.error().message;
    }
  }
  EXPECT_EQ(find_command("vcam_restart"), nullptr);
}

// Covers the step before check_args, where the argument text is turned into JSON. Size, nesting
// and repeated keys are judged here, while the shape is not: a bare array passes as long as it is
// within bounds.
TEST(CommandTable, ReadsArgumentTextWithinBounds) {
  // The brackets are never closed, so this is not valid JSON either. The expected message is the
  // one about depth, which means the limit has to take effect during reading and not after a
  // complete parse.
  const std::string deep(100'000, '[');
  std::string personas = R"({"state":{"busy":false,"personas":[)";
  // The comma goes before every element except the first, which leaves no trailing comma to break
  // the JSON.
  for (int i = 0; i < 1000; ++i) personas += std::string(i ? "," : "") + R"({"id":"p","name":"P"})";
  personas += "]}}";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: read
  };
  // At the depth limit, 31 brackets around one object make 32 levels and pass, and 33 brackets
  // fail. At the size limit, MAX_CALL_BYTES characters plus two quotes are two bytes too many, in
  // otherwise valid JSON. Repeated keys are judged per object, so k may appear in both a and b.
  const Case cases[] = {
      {"a session record", R"({"state":{"busy":false,"personas":[{"id":"a","name":"A"}]}})",
       nullptr},
      {"32 levels", std::string(31, '[') + "{}" + std::string(31, ']'), nullptr},
      {"33 levels", std::string(33, '[') + std::string(33, ']'),
       "command tray_update: arguments are nested deeper than 32 levels"},
      {"100,000 levels", deep, "command tray_update: arguments are nested deeper than 32 levels"},
      {"a repeated key", R"({"state":{"busy":false,"busy":true,"personas":[]}})",
       "command tray_update: duplicate key \"busy\" in the arguments"},
      {"a repeated key at the top", R"({"state":null,"state":{}})",
       "command tray_update: duplicate key \"state\" in the arguments"},
      {"the same key in two objects", R"({"a":{"k":1},"b":{"k":2}})", nullptr},
      {"not JSON", "{state:", "command tray_update: arguments are not JSON"},
      {"trailing text", "{} {}", "command tray_update: arguments are not JSON"},
      {"over 1 MiB", "\"" + std::string(MAX_CALL_BYTES, 'x') + "\"",
       "command tray_update: arguments are larger than 1048576 bytes"},
      {"1,000 personas (the tray refuses them later)", personas, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_args("tray_update", c.text);
    if (c.error) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error().message, c.error);
    } else {
      EXPECT_TRUE(parsed.has_value()) << parsed.error().message;
    }
  }
}

// A host that records what the command bodies asked of it.
class RecordingHost final : public CommandHost {
 public:
  // Returns a fixed status, whose values come back in the JSON expected for vcam_status and
  // vcam_install. It leaves no trace in calls, so a command that only reads the status is expected
  // to show an empty list.
  DesktopStatus snapshot() override {
    if (snapshot_throws) throw std::runtime_error("boom");
    return {"linux", "1.0.2", CameraDriver::Ready, std::nullopt, vcam::VcamStatus::idle()};
  }
  void install_driver() override { calls.push_back("install_driver"); }
  // Records the number of personas to show that the parsed record arrived, and keeps a null
  // session apart from one with an empty list.
  void store_session(std::optional<tray::SessionState> session) override {
    calls.push_back(session ? "store_session " + std::to_string(session->personas.size())
                            : "store_session null");
  }
  // Answers before returning, so a test can look at the reply straight after dispatch. The reply
  // is JSON text, which is why the word carries its own quotes.
  void start_relay(std::string ws_url, std::string token, Reply reply) override {
    calls.push_back("start_relay " + ws_url + " " + token);
    reply(true, "\"started\"");
  }
  void stop_relay(Reply reply) override {
    calls.push_back("stop_relay");
    reply(true, "\"stopped\"");
  }
  // The fixed id must reach the page unchanged: the listen row expects the reply 7.
  int listen(std::string event) override {
    calls.push_back("listen " + event);
    return 7;
  }
  void unlisten(int id) override { calls.push_back("unlisten " + std::to_string(id)); }

  bool snapshot_throws = false;
  std::vector<std::string> calls;
};

// Sends each command through dispatch and compares both sides of it: what the host was asked and
// what the page was told. Rows that fail expect no call at all, so a body has to validate its
// arguments before it acts.
TEST(CommandTable, EveryCommandRunsItsBodyAndRepliesOnce) {
  // Replies are compared as text, so the key order and the explicit null for a missing driver
  // message are part of what is checked.
  const std::string status =
      R"({"platform":"linux","appVersion":"1.0.2","driver":"ready","driverMessage":null,"vcam":{"state":"idle"}})";
  struct Case {
    const char* command;
    const char* args;
    const char* call;  // what the host was asked, or ""
    bool ok;
    std::string reply;
  };
  // Replies are JSON even on failure: an error is a quoted string with its inner quotes escaped.
  // For vcam_install the answer is the status, so the page needs no second call after installing.
  const Case cases[] = {
      {"dev_log", R"({"msg":"hi"})", "", true, "null"},
      {"vcam_status", "{}", "", true, status},
      {"vcam_install", "{}", "install_driver", true, status},
      {"tray_update", R"({"state":{"busy":false,"personas":[{"id":"a","name":"A"}]}})",
       "store_session 1", true, "null"},
      {"tray_update", R"({"state":null})", "store_session null", true, "null"},
      {"tray_update", R"({"state":{"busy":false}})", "", false,
       R"("command tray_update: invalid argument \"state\": missing field \"personas\"")"},
      {"vcam_start", R"({"wsUrl":"ws://127.0.0.1:7880","token":"t"})",
       "start_relay ws://127.0.0.1:7880 t", true, R"("started")"},
      {"vcam_start", R"({"wsUrl":"ws://h","token":"t"})", "", false,
       R"("command vcam_start: invalid argument \"wsUrl\": a ws:// address must be on this machine (localhost, 127.0.0.1 or [::1]); use wss:// for another host")"},
      {"vcam_stop", "{}", "stop_relay", true, R"("stopped")"},
      {"listen", R"({"event":"vcam-status"})", "listen vcam-status", true, "7"},
      {"unlisten", R"({"event":"vcam-status","id":3})", "unlisten 3", true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // A new host and reply list for every row keep the counts below from including earlier
    // commands.
    RecordingHost host;
    std::vector<std::pair<bool, std::string>> replies;
    dispatch(*find_command(c.command), host, nlohmann::json::parse(c.args),
             [&](bool ok, std::string json) { replies.emplace_back(ok, json); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0], std::make_pair(c.ok, c.reply));
    // A row without a host call expects an empty list, not a list holding one empty string.
    EXPECT_EQ(host.calls, *c.call ? std::vector<std::string>{c.call} : std::vector<std::string>{});
  }
}

// The room's token would cross the network in clear over ws:// (or http://, which the LiveKit
// core turns into ws://) to any host but this machine.
TEST(CommandTable, AClearTextLiveKitAddressOnlyOnThisMachine) {
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"wss://rooms.example.com", true},
      {"https://rooms.example.com", true},
      {"ws://localhost:7880", true},
      {"WS://LocalHost:7880/rtc", true},
      {"ws://127.0.0.1:7880", true},
      {"ws://127.8.9.10", true},
      {"ws://[::1]:7880", true},
      {"ws://user:pw@127.0.0.1:7880", true},
      {"http://127.0.0.1:7880", true},
      {"not a url", true},  // the relay's own "could not join the room" says why
      {"ws://rooms.example.com", false},
      {"http://rooms.example.com", false},
      {"ws://10.0.0.2:7880", false},
      {"ws://[::2]", false},
      {"ws:rooms.example.com", false},
      {" \tws://rooms.example.com", false},
      {"w\ns://rooms.example.com", false},
      {"ws://127.0.0.1@rooms.example.com", false},
      {"ws://rooms.example.com\\@127.0.0.1/", false},
      {"ws://127.0.0.1.rooms.example.com", false},
      {"ws://localhost.rooms.example.com", false},
      {"ws://127.1", false},  // a short form some parsers widen; not guessed at
      {"ws://", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    RecordingHost host;
    std::vector<std::pair<bool, std::string>> replies;
    // A braced list whose elements are all pairs starting with a string becomes a JSON object,
    // here with the two arguments of vcam_start.
    dispatch(*find_command("vcam_start"), host, {{"wsUrl", c.url}, {"token", "t"}},
             [&](bool ok, std::string json) { replies.emplace_back(ok, json); });
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].first, c.accepted) << replies[0].second;
    // The recording host would accept any address, so the refusal has to come from the command
    // body before start_relay is reached.
    EXPECT_EQ(host.calls.size(), c.accepted ? 1u : 0u) << "the relay must not be asked";
  }
}

TEST(CommandTable, ABodyThatThrowsStillAnswersWithAnError) {
  RecordingHost host;
  // The body calls install_driver first and then fails while reading the status for its reply.
  host.snapshot_throws = true;
  std::vector<std::pair<bool, std::string>> replies;
  // The empty object is spelled out because a default json value is null.
  dispatch(*find_command("vcam_install"), host, nlohmann::json::object(),
           [&](bool ok, std::string json) { replies.emplace_back(ok, json); });
  ASSERT_EQ(replies.size(), 1u) << "the page's promise would wait forever";
  EXPECT_EQ(replies[0],
            std::make_pair(false, std::string(R"("command vcam_install failed: boom")")));
  // The installation was requested before the exception and is not undone, so an error reply does
  // not mean that nothing happened.
  EXPECT_EQ(host.calls, std::vector<std::string>{"install_driver"});
}

TEST(PackagedConfig, ADocumentNeedsItsOwnOriginAndTheShownOneGranted) {
  const auto grant = built_in().grant;
  const Origin trusted{"https", "vantorel.io", {}};
  const Origin stranger{"https", "example.org", {}};
  // The first origin is that of the document making the call, the second that of the page the
  // window shows now. Both must be granted, because a navigation can happen between sending a call
  // and handling it.
  EXPECT_TRUE(grant.allows_document("main", trusted, trusted, "vcam_status"));
  EXPECT_FALSE(grant.allows_document("main", trusted, stranger, "vcam_status"))
      << "the window has moved on to a page that may not call";
  EXPECT_FALSE(grant.allows_document("main", stranger, trusted, "vcam_status"))
      << "a call the refused page queued before leaving";
}

TEST(TrayClicks, MapIdentifiersToActions) {
  struct Case {
    const char* id;
    const char* sends;  // the "tray-command" payload, or the local action
  };
  // Everything after the first colon is the persona id, taken as it stands, so a:b keeps its colon
  // and spaces are not trimmed. An empty id becomes null, meaning no persona. Matching is exact
  // and the prefix needs its colon, so persona, personas and Persona:p1 do nothing.
  const Case cases[] = {
      {"start", R"({"action":"start"})"},
      {"go_live", R"({"action":"go_live"})"},
      {"stop", R"({"action":"stop"})"},
      {"persona:", R"({"action":"persona","personaId":null})"},
      {"persona:p2", R"({"action":"persona","personaId":"p2"})"},
      {"persona:a:b", R"({"action":"persona","personaId":"a:b"})"},
      {"persona: x ", R"({"action":"persona","personaId":" x "})"},
      {"open", "show main"},
      {"quit", "quit"},
      {"info", "nothing"},
      {"info-cam", "nothing"},
      {"personas", "nothing"},
      {"Persona:p1", "nothing"},
      {"persona", "nothing"},
      {"", "nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto action = tray::on_menu(c.id).what;
    // Turns whichever alternative the action holds into text that fits the table. The parameter is
    // deduced as a reference, so its type is decayed first; otherwise none of the comparisons
    // would match and every row would read as nothing.
    std::string got = std::visit(
        [](auto&& a) -> std::string {
          using T = std::decay_t<decltype(a)>;
          if constexpr (std::is_same_v<T, tray::MenuAction::Send>)
            return a.command.to_json().dump();
          if constexpr (std::is_same_v<T, tray::MenuAction::ShowMain>) return "show main";
          if constexpr (std::is_same_v<T, tray::MenuAction::Quit>) return "quit";
          return "nothing";
        },
        action);
    EXPECT_EQ(got, c.sends);
  }
}

TEST(SessionRunning, OnlyTheThreeKnownPhases) {
  tray::TrayModel model;
  EXPECT_FALSE(tray::session_running(model)) << "no record";
  struct Case {
    std::optional<std::string> status;
    bool running;
  };
  // Idle counts as running because such a session is waiting in the queue for a GPU. The
  // comparison is exact, so a capital letter, a leading space, an empty text or a missing status
  // all mean not running.
  const Case cases[] = {{"idle", true},  {"live", true},       {"backstage", true},
                        {"Live", false}, {" live", false},     {"ended", false},
                        {"", false},     {std::nullopt, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status.value_or("(null)"));
    // Each store replaces the record before it, so one model serves all the rows. The values are
    // status, busy, active persona id and personas, in that order.
    model.store(tray::SessionState{c.status, false, std::nullopt, {}});
    EXPECT_EQ(tray::session_running(model), c.running);
  }
  model.store(std::nullopt);
  EXPECT_FALSE(tray::session_running(model)) << "signed out";
}

}  // namespace
}  // namespace desktop
