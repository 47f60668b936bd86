// The camera path's costs, against references measured in the same run:
// - one ExtensionSink::push_bgra (into the daemon's input, a client reading) against a plain copy
// of
//   the 3,686,400-byte canvas;
// - the daemon's CPU use with one client reading at 30 fps, first idle (placeholder) and then while
//   the desktop side writes 30 canvases a second, once for a client reading BGRA and once I420;
// - the writer's allocations per push (after 30 warm-up pushes).
// Runs its own private PipeWire + WirePlumber; another daemon build (an older one, to compare) can
// be named.
//   camera_bench [seconds-per-phase] [daemon-executable]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "relay/pipewire/platform_sink.hpp"
#include "relay/sink/extension_sink.hpp"
#include "support/alloc_count.hpp"
#include "support/pipewire_env.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string skip;
  for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
  long utime = 0, stime = 0;
  fields >> utime >> stime;
  return double(utime + stime) / double(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  testproc::PipeWireEnv env;
  const std::string daemon_bin = argc > 2 ? argv[2] : CAMERA_DAEMON_BIN;
  testproc::Process daemon({daemon_bin}, (env.dir() / "daemon.log").string());
  if (!testproc::eventually([] { return vcam::device_present(); }, 10s)) {
    std::fprintf(stderr, "the camera daemon did not come up\n");
    return 1;
  }
  pid_t pid = 0;
  std::ifstream(camera_contract::daemon_lock_path().value()) >> pid;

  // One phase per format a client may ask for: BGRA is what the writer delivers; I420 makes the
  // daemon convert every new picture.
  std::printf("| measure | value |\n|---|---:|\n");
  for (const char* format : {"BGRA", "I420"}) {
    testproc::Process client(
        {"gst-launch-1.0", "-q", "pipewiresrc",
         std::string("target-object=") + camera_contract::OUTPUT_NODE_NAME, "!",
         std::string("video/x-raw,format=") + format + ",width=1280,height=720", "!", "fakesink"},
        (env.dir() / (std::string("client-") + format + ".log")).string());
    std::this_thread::sleep_for(2s);

    auto t0 = Clock::now();
    double c0 = cpu_seconds(pid);
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double idle =
        (cpu_seconds(pid) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();

    vcam::ExtensionSink sink(vcam::open_pipewire_writer, std::make_shared<vcam::rt::SteadyClock>());
    std::vector<std::uint8_t> canvas(3'686'400, 0x40), copy(canvas.size());
    std::vector<double> push_ns, copy_ns;
    push_ns.reserve(std::size_t(seconds) * 30);
    copy_ns.reserve(std::size_t(seconds) * 30);
    constexpr int WARM_UP = 30;
    (void)sink.push_bgra(canvas, 5120);  // opens the input
    t0 = Clock::now();
    c0 = cpu_seconds(pid);
    auto next = Clock::now();
    for (int i = 0; i < seconds * 30; ++i) {
      if (i == WARM_UP) alloccount::start();
      auto a = Clock::now();
      std::memcpy(copy.data(), canvas.data(), canvas.size());
      asm volatile("" : : "r"(copy.data()) : "memory");
      auto b = Clock::now();
      (void)sink.push_bgra(canvas, 5120);
      auto c = Clock::now();
      copy_ns.push_back(std::chrono::duration<double, std::nano>(b - a).count());
      push_ns.push_back(std::chrono::duration<double, std::nano>(c - b).count());
      next += 33333us;
      std::this_thread::sleep_until(next);
    }
    const auto allocations = alloccount::stop();
    const double relaying =
        (cpu_seconds(pid) - c0) / std::chrono::duration<double>(Clock::now() - t0).count();
    sink.idle();

    std::printf("| **%s client** | |\n", format);
    std::printf("| plain copy of the canvas, median | %.0f ns |\n", median(copy_ns));
    std::printf("| push_bgra into the camera, median | %.0f ns |\n", median(push_ns));
    std::printf("| push_bgra / canvas copy | %.2f |\n", median(push_ns) / median(copy_ns));
    std::printf("| daemon CPU, one client at 30 fps, placeholder | %.1f %% of one core |\n",
                100 * idle);
    std::printf("| daemon CPU, one client, relaying 30 canvases/s | %.1f %% of one core |\n",
                100 * relaying);
    alloccount::print(allocations, std::max(seconds * 30 - WARM_UP, 0));
  }
  return 0;
}
