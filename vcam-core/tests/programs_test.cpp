#include "vcam/process/programs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <csignal>
#include <set>
#include <sstream>
#include <string>

namespace {

using namespace std::chrono_literals;

// A child gets the handed descriptor at its number, and none of ours besides, even one left open
// across exec by mistake.
TEST(ChildStart, TheChildGetsTheHandedDescriptorAndNoOtherOfOurs) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const int stray = ::fcntl(0, F_DUPFD, 10);  // not close-on-exec
  ASSERT_GT(stray, 5);
  auto pid = vcam::process::start_child({"/bin/sh", "-c", "exec ls -1 /proc/self/fd >&5"},
                                        vcam::process::Handover{out[1], 5});
  ::close(out[1]);
  ::close(stray);
  ASSERT_TRUE(pid) << pid.error().message;
  std::string listed;
  char buffer[256];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
    listed.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
  std::set<int> fds;
  std::istringstream lines(listed);
  for (int fd; lines >> fd;) fds.insert(fd);
  EXPECT_TRUE(fds.contains(5)) << listed;
  EXPECT_FALSE(fds.contains(stray)) << listed;
  for (int fd : fds) EXPECT_TRUE(fd <= 5) << "descriptor " << fd << " reached the child";
}

// A child's end is awaited on its pidfd, or without one by asking: not ended while it runs, ended
// (and its status reaped) once killed.
TEST(ChildWait, ItsEndIsSeenWithinTheLimitOrNotAtAllWhileItRuns) {
  for (const bool with_pidfd : {true, false}) {
    SCOPED_TRACE(with_pidfd ? "pidfd" : "no pidfd");
    auto pid = vcam::process::start_child({"/bin/sleep", "60"});
    ASSERT_TRUE(pid) << pid.error().message;
    const int pidfd = with_pidfd ? vcam::process::open_pidfd(*pid) : -1;
    if (with_pidfd) {
      ASSERT_GE(pidfd, 0);
    }
    asio::io_context context;
    const auto ended_within = [&](std::chrono::milliseconds limit) {
      auto result = asio::co_spawn(context, vcam::process::ended_within(*pid, pidfd, limit),
                                   asio::use_future);
      context.restart();
      context.run();
      return result.get();
    };
    EXPECT_FALSE(ended_within(200ms)) << "taken for ended while it runs";
    EXPECT_FALSE(vcam::process::reap(*pid));
    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(ended_within(5s)) << "its end was not seen within 5 s";
    const auto status = vcam::process::reap(*pid);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL);
    if (pidfd >= 0) ::close(pidfd);
  }
}

}  // namespace
