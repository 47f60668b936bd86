// The entry point of the programs that run the real app: one X display with a tray host and the
// development front end on its granted origin (http://localhost:3000), for every test.
//
// The origin's port is fixed, so two such programs can run at once only on loopbacks of their own.
// A program that may (root, as CI runs) takes a network namespace of its own before anything else
// starts; one that may not, or is told to keep this machine's network (VANTOREL_TEST_NETWORK=host),
// waits for its turn on a lock file instead.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "harness.hpp"
#include "support/livekit_server.hpp"
#include "support/process.hpp"

namespace shelltest {
namespace {

// The development front end on the granted origin, for every test.
class Environment final : public ::testing::Environment {
 public:
  void SetUp() override {
    display_ = std::make_unique<Display>();
    display = display_.get();
    const auto log =
        fs::temp_directory_path() / ("vantorel-shell-web-" + std::to_string(::getpid()) + ".log");
    if (testproc::accepts(3000)) {
      throw std::runtime_error("port 3000 is taken; the shell tests serve the dev front end there");
    }
    web_ = std::make_unique<StaticServer>(3000, WEB_DEV_DIR, log);
  }
  void TearDown() override {
    web_.reset();
    display = nullptr;
    display_.reset();
  }

 private:
  std::unique_ptr<Display> display_;
  std::unique_ptr<StaticServer> web_;
};

// Sets `name`'s flags up; false if it cannot.
bool bring_up(int sock, const char* name) {
  ifreq request{};
  std::strncpy(request.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(sock, SIOCGIFFLAGS, &request) != 0) return false;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  return ::ioctl(sock, SIOCSIFFLAGS, &request) == 0;
}

// WebRTC gathers no candidates on a loopback interface, so a room cannot connect where loopback is
// all there is. A TUN interface with one address of its own (/32: nothing is routed into it) gives
// it one; packets between local addresses still go over loopback. The device lives as long as its
// descriptor, which is kept open for the program's life.
bool add_local_address(int sock) {
  const int tun = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (tun < 0) return false;
  ifreq request{};
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(request.ifr_name, "vantorel0", IFNAMSIZ - 1);
  if (::ioctl(tun, TUNSETIFF, &request) != 0) {
    ::close(tun);
    return false;
  }
  auto set_address = [&](unsigned long what, const char* text) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, text, &address.sin_addr);
    std::memcpy(&request.ifr_addr, &address, sizeof address);
    return ::ioctl(sock, what, &request) == 0;
  };
  return set_address(SIOCSIFADDR, "10.213.0.1") && set_address(SIOCSIFNETMASK, "255.255.255.255") &&
         bring_up(sock, "vantorel0");
}

// A network namespace with loopback and one local address up; false, in this machine's network,
// when it cannot be had (no privilege, no TUN device).
bool own_loopback() {
  const int host = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (host < 0 || ::unshare(CLONE_NEWNET) != 0) {
    if (host >= 0) ::close(host);
    return false;
  }
  const int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const bool up = sock >= 0 && bring_up(sock, "lo") && add_local_address(sock);
  if (sock >= 0) ::close(sock);
  if (!up) {
    std::fprintf(stderr, "a network of its own did not come up; taking turns on this machine's\n");
    ::setns(host, CLONE_NEWNET);
  }
  ::close(host);
  return up;
}

// Holds the lock of the programs that share this machine's loopback until the program ends.
void wait_for_shared_loopback() {
  const auto path = fs::temp_directory_path() / "vantorel-shell-tests.lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;  // nothing to wait on: the port check below names the conflict
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return;
  std::fprintf(stderr, "waiting for another program of the real app to end (%s)\n", path.c_str());
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

void take_a_loopback() {
  const char* network = std::getenv("VANTOREL_TEST_NETWORK");
  if (network == nullptr || std::string_view(network) != "host") {
    if (own_loopback()) return;
  }
  wait_for_shared_loopback();
}

}  // namespace
}  // namespace shelltest

int main(int argc, char** argv) {
  // Before any thread: a namespace is taken by the calling thread only. Listing the tests starts
  // nothing and waits for nobody.
  const bool listing = std::any_of(argv + 1, argv + argc, [](const char* arg) {
    return std::string_view(arg).starts_with("--gtest_list_tests");
  });
  if (!listing) shelltest::take_a_loopback();
  QCoreApplication qt(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new shelltest::Environment);
  return RUN_ALL_TESTS();
}
