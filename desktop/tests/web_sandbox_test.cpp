// The web view's sandbox: the probe under a system that refuses user namespaces (the tests'
// launcher, as a user would meet it), the start record across starts, and the approval up to the
// privileged call (a stand-in pkexec).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/process.hpp"
#include "web_sandbox/approval.hpp"
#include "web_sandbox/probe.hpp"
#include "web_sandbox/start_record.hpp"

namespace {

namespace fs = std::filesystem;
using namespace desktop::web_sandbox;

ProbeResult probed(Probe outcome) {
  return {outcome, "what failed", {}};
}

// Each row: the record before a start, what the probe would say, and what the start decides.
TEST(WebSandbox, EachStartDecidesFromTheRecordAndTheProbe) {
  using State = StartRecord::State;
  const StartRecord trying{State::Trying, "1.0.2"}, failed{State::Failed, "1.0.2"},
      trying_older{State::Trying, "1.0.1"}, failed_older{State::Failed, "1.0.1"};
  struct Row {
    const char* name;
    bool root;
    std::optional<StartRecord> record;
    Probe probe;
    bool sandboxed;
    Reason reason;
    bool probed;
    bool keep_record;
    std::optional<StartRecord> record_after;
  };
  const Row rows[] = {
      {"a first start where namespaces work",
       false,
       {},
       Probe::Available,
       true,
       Reason::None,
       true,
       true,
       {}},
      {"namespaces refused",
       false,
       {},
       Probe::NamespaceRefused,
       false,
       Reason::NamespaceRefused,
       true,
       true,
       {}},
      {"a namespace without privileges",
       false,
       {},
       Probe::NoPrivilegeInside,
       false,
       Reason::NoPrivilegeInside,
       true,
       true,
       {}},
      {"a probe that failed", false, {}, Probe::Failed, false, Reason::ProbeFailed, true, true, {}},
      {"root", true, {}, Probe::Available, false, Reason::Root, false, true, {}},
      {"the last sandboxed start died before its page", false, trying, Probe::Available, false,
       Reason::LastStartDied, false, false, failed},
      {"a start after that, same version",
       false,
       failed,
       Probe::Available,
       false,
       Reason::LastStartDied,
       false,
       true,
       {}},
      {"an update tries again after a death",
       false,
       failed_older,
       Probe::Available,
       true,
       Reason::None,
       true,
       false,
       {}},
      {"an update after an unfinished start",
       false,
       trying_older,
       Probe::NamespaceRefused,
       false,
       Reason::NamespaceRefused,
       true,
       false,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    bool ran = false;
    const auto decision = decide(row.root, row.record, "1.0.2", [&] {
      ran = true;
      return probed(row.probe);
    });
    EXPECT_EQ(decision.sandboxed, row.sandboxed);
    EXPECT_EQ(decision.reason, row.reason);
    EXPECT_EQ(ran, row.probed);
    EXPECT_EQ(decision.keep_record, row.keep_record);
    if (!decision.keep_record) {
      EXPECT_EQ(decision.record, row.record_after);
    }
  }
}

// A start with the sandbox: recorded when the engine starts, gone at the first page; one that dies
// before (no page, no orderly end) leaves the record for the next start to find, and so does a
// renderer that ended abnormally before the first page. A second launch that meets a start in
// progress writes nothing until it settles, which a second launch never does.
TEST(WebSandbox, TheRecordCatchesASandboxedStartThatDiedBeforeItsPage) {
  const auto dir = testproc::make_temp_dir("web-sandbox");
  const auto record = record_path(dir, "io.vantorel.desktop");
  const auto sandboxed = [&] {
    return SandboxedStart(
        decide(false, read_record(record), "1.0.2", [] { return probed(Probe::Available); }),
        record, "1.0.2");
  };
  {
    auto start = sandboxed();
    start.settle();
    start.engine_starting();
    EXPECT_EQ(read_record(record), (StartRecord{StartRecord::State::Trying, "1.0.2"}));
    start.page_drawn();
    EXPECT_FALSE(fs::exists(record));
    start.ended_in_order();
  }
  {
    auto start = sandboxed();
    start.settle();
    start.engine_starting();  // and then the engine ends the process
  }
  auto after_death = sandboxed();
  EXPECT_FALSE(after_death.sandboxed());
  EXPECT_EQ(after_death.decision().reason, Reason::LastStartDied);
  EXPECT_EQ(read_record(record)->state, StartRecord::State::Trying);  // not settled yet
  after_death.settle();
  EXPECT_EQ(read_record(record), (StartRecord{StartRecord::State::Failed, "1.0.2"}));
  after_death.engine_starting();
  after_death.ended_in_order();
  EXPECT_EQ(read_record(record), (StartRecord{StartRecord::State::Failed, "1.0.2"}));

  // The user's request forgets it; a renderer that fails before the first page is a death too.
  ASSERT_TRUE(write_record(record, std::nullopt));
  {
    auto start = sandboxed();
    start.settle();
    start.engine_starting();
    start.renderer_failed();
    start.page_drawn();
    start.ended_in_order();
  }
  EXPECT_EQ(read_record(record)->state, StartRecord::State::Trying);

  // Anything else in the file is no record.
  for (const char* text : {"", "trying", "maybe 1.0.2\n", "failed 1.0.2 and more\n"}) {
    std::ofstream(record, std::ios::trunc) << text;
    EXPECT_EQ(read_record(record), std::nullopt) << text;
  }
  fs::remove_all(dir);
}

// The probe as a user meets each refusal: run by the tests' launcher, as the user nobody (root may
// make namespaces whatever a filter says of capabilities outside them, and never meets the
// restriction). Without a refusal, as that user, it finds the sandbox.
TEST(WebSandbox, TheProbeTellsEachRefusalApart) {
  const auto self = fs::read_symlink("/proc/self/exe");
  if (const char* mode = std::getenv("WEB_SANDBOX_PROBE_CHILD")) {
    // The child's part: print the probe's outcome and detail.
    (void)mode;
    const auto result = probe_user_namespace();
    std::cout << "outcome=" << static_cast<int>(result.outcome) << " detail=" << result.detail
              << " took_us=" << result.took.count() << "\n";
    std::exit(0);
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become the user nobody";
  struct Row {
    const char* mode;  // the launcher's, or none
    Probe outcome;
    const char* detail;
  };
  const Row rows[] = {
      {nullptr, Probe::Available, ""},
      {"refused", Probe::NamespaceRefused, "making a user namespace: Permission denied"},
      {"no-privileges", Probe::NoPrivilegeInside, "changing root in it: Operation not permitted"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.mode ? row.mode : "no refusal");
    std::vector<std::string> argv{"setpriv",        "--reuid=65534", "--regid=65534",
                                  "--clear-groups", "env",           "WEB_SANDBOX_PROBE_CHILD=1"};
    if (row.mode) argv.insert(argv.end(), {REFUSE_USERNS_BIN, row.mode});
    argv.insert(argv.end(),
                {self.string(), "--gtest_filter=WebSandbox.TheProbeTellsEachRefusalApart"});
    const auto out = testproc::capture(argv);
    EXPECT_NE(out.find("outcome=" + std::to_string(static_cast<int>(row.outcome)) +
                       " detail=" + row.detail + " took_us="),
              std::string::npos)
        << out;
  }
}

// The approval up to the privileged call: a stand-in pkexec records what it was asked to run and
// answers as polkit does (0 approved, 126 dismissed). The script it gets writes and loads the
// profile only for a Vantorel profile's name, with name and text as arguments, never as script.
TEST(WebSandbox, TheApprovalAsksPolkitToInstallTheProfileAndSaysWhatHappened) {
  const auto dir = testproc::make_temp_dir("web-sandbox-approval");
  const auto pkexec = dir / "pkexec";
  const auto asked = dir / "asked";
  const auto answer = dir / "answer";
  std::ofstream(pkexec) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '"
                        << asked.string() << "'\nexit $(cat '" << answer.string() << "')\n";
  fs::permissions(pkexec, fs::perms::owner_all, fs::perm_options::replace);
  const auto record = dir / "config/io.vantorel.desktop/web-sandbox";
  ASSERT_TRUE(write_record(record, StartRecord{StartRecord::State::Failed, "1.0.2"}));

  Host host;
  host.program = "/home/user/Applications/Vantorel.app/Contents/MacOS/vantorel-desktop";
  host.uid = 1000;
  host.apparmor = {.up = true, .restricts_userns = true};
  host.pkexec = pkexec;
  host.agent = true;
  host.record = record;
  host.probe = [] { return probed(Probe::NamespaceRefused); };

  const auto notice = notice_for(host, Reason::NamespaceRefused);
  EXPECT_TRUE(notice.offer_approval);
  EXPECT_NE(notice.text.find("this system refuses user namespaces"), std::string::npos);

  std::ofstream(answer) << "126";
  std::ostringstream out;
  EXPECT_EQ(allow_sandbox_main(host, out), 1);
  EXPECT_NE(out.str().find("The approval was not given; nothing was changed."), std::string::npos)
      << out.str();
  EXPECT_FALSE(fs::exists(record)) << "the user's request forgets a failed start";

  std::ofstream(answer, std::ios::trunc) << "0";
  out.str("");
  EXPECT_EQ(allow_sandbox_main(host, out), 0);
  EXPECT_NE(out.str().find("Approved: Vantorel uses its web sandbox from its next start."),
            std::string::npos)
      << out.str();
  std::vector<std::string> args;
  {
    std::ifstream in(asked);
    for (std::string arg; std::getline(in, arg, '\0');) args.push_back(arg);
  }
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "/bin/sh");
  EXPECT_EQ(args[1], "-c");
  EXPECT_EQ(args[3], "sh");
  EXPECT_EQ(args[4], "io.vantorel.desktop-1000");
  EXPECT_EQ(args[5], *profile_text(host.program, 1000));
  EXPECT_NE(args[5].find("profile io.vantorel.desktop-1000 \"" + host.program.string() +
                         "\" flags=(unconfined) {\n  userns,\n"),
            std::string::npos)
      << args[5];

  // The script itself, run with a stand-in parser and a folder of its own for /etc/apparmor.d:
  // a name that is not a Vantorel profile's is refused before anything is written.
  const auto script = args[2];
  for (const char* name : {"../../tmp/x", "io.vantorel.desktop-1000;rm", "usr.bin.firefox"}) {
    const auto status = testproc::capture({"sh", "-c", script + "\necho never", "sh", name, "x"});
    EXPECT_EQ(status.find("never"), std::string::npos) << name << ": " << status;
  }

  // Where nothing can ask (no agent, no terminal), or the path is one a profile would read as a
  // pattern, it says what an administrator runs instead.
  host.agent = false;
  out.str("");
  EXPECT_EQ(allow_sandbox_main(host, out), 1);
  EXPECT_NE(
      out.str().find("--apparmor-profile | sudo tee /etc/apparmor.d/io.vantorel.desktop-1000"),
      std::string::npos)
      << out.str();
  EXPECT_FALSE(notice_for(host, Reason::NamespaceRefused).offer_approval);
  EXPECT_FALSE(profile_text("/home/user/Apps*/x", 1000).has_value());
  EXPECT_FALSE(profile_text("/home/user/\"x\"/x", 1000).has_value());
  EXPECT_FALSE(profile_text("relative/x", 1000).has_value());

  // Where AppArmor is not what refuses, no approval is offered.
  host.agent = true;
  host.apparmor = {};
  out.str("");
  EXPECT_EQ(allow_sandbox_main(host, out), 1);
  EXPECT_NE(out.str().find("turns user namespaces off"), std::string::npos) << out.str();
  EXPECT_FALSE(notice_for(host, Reason::NamespaceRefused).offer_approval);
  fs::remove_all(dir);
}

}  // namespace
