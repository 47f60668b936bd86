#include "vcam/relay/relay_process.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "support/drive.hpp"
#include "vcam/relay/vcam.hpp"
#include "vcam/runtime/runtime.hpp"

namespace vcam {
namespace {

using namespace std::chrono_literals;

// The processes this test program started that are still there (zombies included).
std::vector<pid_t> children() {
  // A dead child keeps its /proc entry until its parent waits for it, so an empty result means
  // that every child was reaped, not merely that it ended.
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    // Process directories have all-digit names; this passes over entries such as "self" and
    // "meminfo".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // pid (comm) state ppid …; the name may hold spaces and parentheses.
    const auto close = line.rfind(')');
    // A process can vanish between the listing and the read. The line is then empty and the entry
    // is skipped.
    if (close == std::string::npos) continue;
    // Skips the parenthesis and the space after it: "12 (a b) S 7 ..." leaves "S 7 ...", so the
    // state reads S and the parent 7.
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == getpid()) found.push_back(std::stoi(name));
  }
  return found;
}

// Reads to the end of the stream rather than by file size, which /proc reports as 0. NUL bytes
// between arguments stay in the string, and find searches past them.
std::string read_all(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct ProcessRig {
  explicit ProcessRig(std::string program = FAKE_RELAY_PROGRAM,
                      std::chrono::milliseconds stop_limit = 2000ms,
                      std::chrono::milliseconds join_limit = 1000ms)
      : vcam(std::make_shared<RelayProcessEngine>(std::move(program), stop_limit, join_limit)) {
    vcam.tap_status([this](const VcamStatus& s) {
      std::lock_guard lock(mutex);
      published.push_back(s);
    });
  }
  ~ProcessRig() {
    runtime.block_on(vcam.stop());
    runtime.shutdown();
  }

  Expected<> start(const char* mode) {
    // The final 1 overwrites the mode an earlier start left in the environment.
    setenv("FAKE_RELAY", mode, 1);
    return runtime.block_on(vcam.start("ws://127.0.0.1:7880", "secret-token"));
  }
  void stop() { runtime.block_on(vcam.stop()); }
  std::vector<VcamStatus> statuses() {
    std::lock_guard lock(mutex);
    return published;
  }
  // Looks at the current status, not the history: one that is quickly replaced can be missed here
  // yet still be in statuses().
  bool becomes(const VcamStatus& status) {
    return test::settle_until([&] { return vcam.status() == status; });
  }

  rt::Runtime runtime{2};
  Vcam vcam;
  std::mutex mutex;
  std::vector<VcamStatus> published;
  test::LogCapture logs;
};

TEST(RelayProcess, RelaysThroughItsOwnProcessAndEndsItAtStop) {
  ProcessRig rig;
  ASSERT_TRUE(rig.start("serve"));
  ASSERT_TRUE(rig.becomes(VcamStatus::streaming(1280, 720)));
  const auto relays = children();
  ASSERT_EQ(relays.size(), 1u);
  // The token went over the channel: it is neither on the relay's command line nor in its
  // environment, which other users may read.
  const auto proc = std::filesystem::path("/proc") / std::to_string(relays[0]);
  EXPECT_EQ(read_all(proc / "cmdline").find("secret-token"), std::string::npos);
  EXPECT_EQ(read_all(proc / "environ").find("secret-token"), std::string::npos);
  // Only the channel is handed over: descriptors 0 to 3 and nothing else.
  std::vector<std::string> fds;
  for (const auto& fd : std::filesystem::directory_iterator(proc / "fd")) {
    fds.push_back(fd.path().filename().string());
  }
  // Directory order is unspecified. Sorting as text is enough for single digits.
  std::sort(fds.begin(), fds.end());
  EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2", "3"}));

  rig.stop();
  // Checked without polling: the relay must already be reaped when stop returns.
  EXPECT_TRUE(children().empty()) << "no relay outlives its session";
  EXPECT_EQ(rig.statuses(), (std::vector{VcamStatus::idle(), VcamStatus::connecting(),
                                         VcamStatus::waiting_for_persona(),
                                         VcamStatus::streaming(1280, 720), VcamStatus::idle()}));
}

// How a relay can end or fail, and what the app then says.
TEST(RelayProcess, ARelayThatDiesOrBreaksTheProtocolEndsTheSessionWithAnError) {
  struct Case {
    const char* mode;
    const char* start_error;  // empty: the start succeeds
    std::optional<VcamStatus> then;
    const char* program = FAKE_RELAY_PROGRAM;
  };
  for (const auto& c : {
           Case{"abort", "", VcamStatus::error("the relay stopped: killed by SIGABRT")},
           Case{"exit-3", "", VcamStatus::error("the relay stopped: it ended with status 3")},
           // Told to stop by someone else than the app (a SIGTERM from outside): nothing relays.
           Case{"told-to-stop", "", VcamStatus::error("the relay stopped: it was told to stop")},
           Case{"oversize", "",
                VcamStatus::error(
                    "the relay stopped: it broke the protocol: a message above 65536 bytes")},
           Case{"not-status", "",
                VcamStatus::error(
                    "the relay stopped: it broke the protocol: a message that is not a status")},
           // A member of the wrong type breaks the protocol, with what it was.
           Case{"status-wrong-type", "",
                VcamStatus::error(
                    "the relay stopped: it broke the protocol: a status of the wrong form")},
           Case{"joined-wrong-type",
                "could not join the room: the relay stopped: it broke the protocol: a joined "
                "answer without the room's name",
                std::nullopt},
           // A flood of statuses is bounded on the app's side; the newest counts.
           Case{"flood", "", VcamStatus::streaming(640, 480)},
           // A room that ended ends its relay: nothing to report.
           Case{"room-ends", "", VcamStatus::waiting_for_persona()},
           Case{"refuse", "could not join the room: no such room", std::nullopt},
           Case{"die-early", "could not join the room: the relay stopped: it ended with status 4",
                std::nullopt},
           // The app could not tell where it is, so where its relay is: nothing is started.
           Case{"serve",
                "could not join the room: the relay program was not found: the app's own path "
                "could not be read",
                std::nullopt, ""},
           // A relay that neither joins nor fails in time is ended.
           Case{"silent", "could not join the room: the relay did not answer within 1 s",
                std::nullopt},
       }) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.program);
    ProcessRig rig(c.program);
    auto started = rig.start(c.mode);
    if (*c.start_error) {
      ASSERT_FALSE(started);
      EXPECT_EQ(started.error().message, c.start_error);
      EXPECT_EQ(rig.vcam.status(), VcamStatus::error(c.start_error));
    } else {
      ASSERT_TRUE(started) << started.error().message;
      EXPECT_TRUE(rig.becomes(*c.then)) << testing::PrintToString(rig.vcam.status());
    }
    EXPECT_TRUE(test::settle_until([] { return children().empty(); }))
        << "the relay was ended and reaped";
    rig.stop();
    EXPECT_EQ(rig.vcam.status(), VcamStatus::idle());
  }
}

// A stop while the relay is still joining answers at once; the relay, once joined, is told to
// stop before it relays anything, and ends as told.
TEST(RelayProcess, AStopWhileTheRelayJoinsEndsItBeforeItRelays) {
  ProcessRig rig;
  setenv("FAKE_RELAY", "slow-join", 1);
  auto started =
      asio::co_spawn(rig.runtime.executor(), rig.vcam.start("ws://127.0.0.1:7880", "secret-token"),
                     asio::use_future);
  ASSERT_TRUE(test::settle_until([] { return children().size() == 1; }));
  ASSERT_TRUE(rig.becomes(VcamStatus::connecting()));
  const auto before = std::chrono::steady_clock::now();
  rig.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms) << "stop waited for the join";
  EXPECT_EQ(rig.vcam.status(), VcamStatus::idle());
  ASSERT_EQ(started.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(started.get()) << "an overtaken start is no failure";
  EXPECT_TRUE(test::settle_until([] { return children().empty(); })) << "the relay was left";
  EXPECT_EQ(rig.statuses(),
            (std::vector{VcamStatus::idle(), VcamStatus::connecting(), VcamStatus::idle()}));
  EXPECT_TRUE(rig.logs->texts(spdlog::level::err).empty())
      << testing::PrintToString(rig.logs->texts(spdlog::level::err));
}

TEST(RelayProcess, AKilledRelayIsReportedAndTheNextStartRelaysAgain) {
  ProcessRig rig;
  ASSERT_TRUE(rig.start("serve"));
  ASSERT_TRUE(rig.becomes(VcamStatus::streaming(1280, 720)));
  const auto relays = children();
  ASSERT_EQ(relays.size(), 1u);
  ::kill(relays[0], SIGKILL);
  EXPECT_TRUE(rig.becomes(VcamStatus::error("the relay stopped: killed by SIGKILL")));
  // No polling here: the signal's name comes from reaping the child, so the error status implies
  // that it is gone.
  EXPECT_TRUE(children().empty());

  // Starts from the error status on the same Vcam, with no stop in between.
  ASSERT_TRUE(rig.start("serve"));
  EXPECT_TRUE(rig.becomes(VcamStatus::streaming(1280, 720)));
  rig.stop();
  EXPECT_TRUE(children().empty());
}

TEST(RelayProcess, ARelayThatDoesNotEndWhenAskedIsKilledAfterTheBound) {
  ProcessRig rig(FAKE_RELAY_PROGRAM, 300ms);
  ASSERT_TRUE(rig.start("deaf"));
  ASSERT_TRUE(rig.becomes(VcamStatus::streaming(1280, 720)));
  const auto before = std::chrono::steady_clock::now();
  rig.stop();
  const auto took = std::chrono::steady_clock::now() - before;
  // A relay that ended by itself would let stop return sooner; the lower bound shows that the full
  // limit was waited out.
  EXPECT_GE(took, 300ms);
  EXPECT_TRUE(children().empty());
  EXPECT_EQ(rig.vcam.status(), VcamStatus::idle());
  const auto warnings = rig.logs->texts(spdlog::level::warn);
  EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& text) {
    return text.ends_with("did not end within 300 ms; killed");
  })) << testing::PrintToString(warnings);
}

TEST(RelayProcess, AProgramThatCannotStartFailsTheJoin) {
  ProcessRig rig("/nonexistent/vantorel-relay");
  const auto started = rig.start("serve");
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message,
            "could not join the room: could not start the relay /nonexistent/vantorel-relay: No "
            "such file or directory");
}

TEST(RelayProcess, HowAProcessEndedInWords) {
  // W_EXITCODE packs an exit status and a signal the way waitpid reports them: status 2 without a
  // signal is 2 << 8 = 512.
  EXPECT_EQ(describe_end(W_EXITCODE(0, SIGSEGV)), "killed by SIGSEGV");
  EXPECT_EQ(describe_end(W_EXITCODE(2, 0)), "it ended with status 2");
  EXPECT_EQ(describe_end(W_EXITCODE(0, 0)), "it ended");
}

}  // namespace
}  // namespace vcam
