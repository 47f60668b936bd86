// Activation of the camera daemon for real: one daemon at a time, another build replaced, the
// lock's place, and what the daemon keeps of the app that started it.
#include "camera_live.hpp"

namespace camlive {
namespace {

TEST_F(Camera, ActivationStartsOneDaemonAndReplacesAnotherBuild) {
  auto activate = [] { return camlive::activate(1)[0]; };

  // A copy of another build is running (another bundle's program of the same name).
  const auto other_build = env.dir() / "other-build" / "io.vantorel.desktop.camera";
  std::filesystem::create_directories(other_build.parent_path());
  std::filesystem::copy_file(CAMERA_DAEMON_BIN, other_build);
  testproc::Process other({other_build.string()}, (env.dir() / "other.log").string());
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s)) << other.output();

  // A log past its cap, from the daemons of months: kept as the older file, a fresh one begun.
  const auto log = cam::daemon_log_path().value();
  const std::string months(vcam::DAEMON_LOG_LIMIT + 1, 'x');
  std::ofstream(log) << months;
  std::ofstream(log.string() + ".1") << "older still";

  auto first = activate();
  EXPECT_EQ(first.kind, vcam::Activation::Kind::Activated);
  EXPECT_EQ(first.message, "ok");
  EXPECT_EQ(std::filesystem::file_size(log.string() + ".1"), months.size());
  EXPECT_LT(std::filesystem::file_size(log), vcam::DAEMON_LOG_LIMIT);
  EXPECT_GE(other.wait_exit(5s), 0) << "the other build was not stopped";
  ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s));
  const pid_t ours = lock_holder();
  ASSERT_GT(ours, 0);
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(ours) + "/exe"),
            std::filesystem::canonical(CAMERA_DAEMON_BIN));

  auto second = activate();
  EXPECT_EQ(second.kind, vcam::Activation::Kind::Activated);
  EXPECT_EQ(lock_holder(), ours) << "a second activation started a second daemon";

  // The daemon outlives whoever started it; this test ends it.
  kill(ours, SIGTERM);
  EXPECT_TRUE(eventually([&] { return !vcam::device_present(); }, 10s));
}

// What sits where the daemon's lock belongs decides nothing it should not: a lock held by a process
// that is no camera daemon (whatever process id the file names) is never signalled, and a pipe or
// a link in its place neither blocks activation nor lets the daemon write through it.
TEST_F(Camera, ActivationSignalsOnlyCameraDaemonsAndOpensOnlyARegularLock) {
  const auto lock_path = cam::daemon_lock_path().value();
  testproc::Process bystander({"/bin/sleep", "60"}, (env.dir() / "bystander.log").string());
  enum class Holder { RecordLock, FlockNamingABystander };
  for (auto how : {Holder::RecordLock, Holder::FlockNamingABystander}) {
    SCOPED_TRACE(how == Holder::RecordLock ? "record lock" : "flock naming a bystander");
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::unique_ptr<testproc::Process> stranger;
    if (how == Holder::RecordLock) {
      // Another process (a record lock of this one would go with any close of the file here).
      stranger = std::make_unique<testproc::Process>(
          std::vector<std::string>{"python3", "-c",
                                   "import fcntl, sys, time\n"
                                   "f = open(sys.argv[1], 'r+')\n"
                                   "fcntl.lockf(f, fcntl.LOCK_EX)\n"
                                   "print('locked', flush=True)\n"
                                   "time.sleep(60)\n",
                                   lock_path.string()},
          (env.dir() / "stranger.log").string());
      ASSERT_TRUE(
          eventually([&] { return stranger->output().find("locked") != std::string::npos; }, 10s));
    } else {
      ASSERT_EQ(flock(fd, LOCK_EX), 0);
      ASSERT_GT(dprintf(fd, "%d\n", bystander.pid()), 0);
    }
    const auto got = activate(1)[0];
    EXPECT_EQ(got.kind, vcam::Activation::Kind::Failed);
    EXPECT_EQ(got.message,
              "the camera daemon's lock is held by a process that is not a camera daemon of yours");
    ::close(fd);
    EXPECT_TRUE(bystander.running()) << "a bystander was signalled";
  }
  std::filesystem::remove(lock_path);

  // A pipe: nothing waits on it, and no daemon runs with it as its lock.
  ASSERT_EQ(mkfifo(lock_path.c_str(), 0600), 0);
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(activate(1)[0].kind, vcam::Activation::Kind::Failed);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  std::filesystem::remove(lock_path);

  // A link to a file of the user: the file is left as it was.
  const auto victim = env.dir() / "victim.txt";
  std::ofstream(victim) << "precious\n";
  std::filesystem::create_symlink(victim, lock_path);
  EXPECT_EQ(activate(1)[0].kind, vcam::Activation::Kind::Failed);
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "precious\n");
  EXPECT_FALSE(vcam::device_present());
}

// The daemon outlives the app and keeps nothing of it (the web engine's sockets, open files): it
// starts with its standard input, output and error only.
TEST_F(Camera, TheDaemonStartsWithNothingButItsStandardStreams) {
  const auto fake = env.dir() / "bundle" / "io.vantorel.desktop.camera";
  std::filesystem::create_directories(fake.parent_path());
  std::ofstream(fake) << "#!/usr/bin/python3\n"
                         "import os, sys\n"
                         "fds = []\n"
                         "for name in os.listdir('/proc/self/fd'):\n"
                         "    try:\n"
                         "        os.fstat(int(name)); fds.append(int(name))\n"
                         "    except OSError:\n"
                         "        pass\n"
                         "open(sys.argv[0] + '.fds', 'w').write(' '.join(map(str, sorted(fds))))\n";
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  const int leaked = ::open(env.dir().c_str(), O_RDONLY | O_DIRECTORY);  // inheritable
  ASSERT_GE(leaked, 3);
  (void)activate(1, fake);  // it never takes the lock: "did not start"
  ::close(leaked);
  std::ifstream in(fake.string() + ".fds");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "0 1 2");
}

}  // namespace
}  // namespace camlive
