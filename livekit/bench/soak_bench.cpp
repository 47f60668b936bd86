// Soak: the relay against a real LiveKit server and the persona simulator, for a long time.
//   1. CYCLES start/stop cycles (every tenth one waits for the persona's pictures to flow before it
//      stops); after each hundred the count of FFI handles the process holds must be back at its
//      base, and resident memory is printed.
//   2. MINUTES of streaming, with resident memory sampled every 10 s: the samples, and the slope of
//      a least-squares line through them (MiB a minute). With CSV, the samples go there too.
//   soak_bench [--relay PROGRAM] [cycles] [minutes] [WxH] [csv]
// With --relay, the rooms run in relay processes of that program (the app's `vantorel-relay`), as
// in the app: this process never loads the LiveKit core, a tenth cycle waits for the status
// "streaming" (the pictures go to the relay's camera writer), and the memory printed is this
// process's, the app's side.
// Exits non-zero if handles were left behind or a start failed.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <optional>
#include <vector>

#include "livekit/livekit_room_client.hpp"
#include "livekit/token.hpp"
#include "relay/local_engine.hpp"
#include "relay/pipewire/platform_sink.hpp"
#include "support/livekit_server.hpp"
#include "vcam/log/log.hpp"
#include "vcam/relay/relay_process.hpp"
#include "vcam/relay/vcam.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;

// Counts what reaches the platform's frame sink, which it passes everything to (as the relay
// process's own sink does, so that both ways of relaying do the same work).
class CountingSink final : public vcam::FrameSink {
 public:
  CountingSink() {
    auto platform = vcam::platform_sink();
    if (platform) inner_ = std::move(*platform);
  }
  vcam::Expected<> push_bgra(std::span<const std::uint8_t> data, std::size_t stride) override {
    ++pushes;
    return inner_->push_bgra(data, stride);
  }
  vcam::Expected<> push_filled(vcam::FillPicture fill) override {
    ++pushes;
    return inner_->push_filled(std::move(fill));
  }
  bool fills_in_place() const override { return inner_->fills_in_place(); }
  void idle() override { inner_->idle(); }
  std::atomic<long> pushes{0};

 private:
  std::unique_ptr<vcam::FrameSink> inner_ = std::make_unique<vcam::NullSink>();
};

double rss_mib() {
  long pages = 0, resident = 0;
  if (std::FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// What malloc has handed out and not had back (the FFI core's allocations included).
double heap_mib() {
  const auto info = mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1024.0 * 1024.0);
}

// Least-squares slope of y over x.
double slope(const std::vector<std::pair<double, double>>& points) {
  double n = double(points.size()), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (auto [x, y] : points) {
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay_program;
  if (argc > 2 && std::string_view(argv[1]) == "--relay") {
    relay_program = argv[2];
    argv += 2;
    argc -= 2;
  }
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  const double minutes = argc > 2 ? std::atof(argv[2]) : 10;
  const std::string size = argc > 3 ? argv[3] : "640x480";
  const std::string csv = argc > 4 ? argv[4] : "";
  setvbuf(stdout, nullptr, _IOLBF, 0);

  vcam::log::configure(vcam::log::Filter::parse("warn"), {});
  const bool in_process = relay_program.empty();
  auto ffi =
      in_process ? lk::FfiClient::start() : vcam::Expected<std::shared_ptr<lk::FfiClient>>(nullptr);
  if (!ffi) {
    std::fprintf(stderr, "%s\n", ffi.error().message.c_str());
    return 1;
  }
  int status = 0;
  {
    testproc::LiveKitServer server(LIVEKIT_SERVER_BIN);
    testproc::Process sim({PERSONA_SIM_BIN, "run", "--url", server.url(), "--room", "soak", "--ice",
                           "stun:127.0.0.1:3478", "--size", size, "--fps", "30"},
                          (server.dir() / "sim.log").string());
    vcam::rt::Runtime runtime(2);
    auto sink = std::make_unique<CountingSink>();
    auto* counter = sink.get();
    vcam::Vcam vcam =
        in_process
            ? vcam::local_vcam(
                  std::make_shared<lk::LiveKitRoomClient>(
                      *ffi, lk::LiveKitRoomClient::Settings{{"stun:127.0.0.1:3478"}, 0, 3000}),
                  std::move(sink), std::make_shared<vcam::rt::SteadyClock>(),
                  vcam::platform_audio_sink())
            : vcam::Vcam(std::make_shared<vcam::RelayProcessEngine>(relay_program));
    const auto streaming = [&] {
      return std::holds_alternative<vcam::VcamStatus::Streaming>(vcam.status().state);
    };
    // When the relay first said "streaming" (its first picture) after each start.
    std::mutex stamp_mutex;
    std::optional<std::chrono::steady_clock::time_point> first_picture;
    vcam.tap_status([&](const vcam::VcamStatus& published) {
      std::lock_guard lock(stamp_mutex);
      if (!first_picture && std::holds_alternative<vcam::VcamStatus::Streaming>(published.state)) {
        first_picture = std::chrono::steady_clock::now();
      }
    });
    std::vector<double> start_ms;  // from start to the first picture, every tenth cycle
    const auto token =
        lk::mint_token({"devkey", "secret", "relay", "soak", false, true, std::nullopt});
    if (!testproc::eventually([&] { return sim.output().find("published") != std::string::npos; },
                              30s)) {
      std::fprintf(stderr, "the persona did not publish:\n%s\n", sim.output().c_str());
      return 1;
    }

    const long base = lk::OwnedHandle::live();
    std::printf("start/stop cycles: %d; FFI handles held at the start: %ld\n", cycles, base);
    std::printf("%8s %10s %10s %10s %12s\n", "cycles", "handles", "RSS MiB", "heap MiB", "seconds");
    const auto began = std::chrono::steady_clock::now();
    for (int cycle = 1; cycle <= cycles; ++cycle) {
      {
        std::lock_guard lock(stamp_mutex);
        first_picture.reset();
      }
      const auto start_at = std::chrono::steady_clock::now();
      if (auto started = runtime.block_on(vcam.start(server.url(), token)); !started) {
        std::fprintf(stderr, "cycle %d: %s\n", cycle, started.error().message.c_str());
        status = 1;
        break;
      }
      if (cycle % 10 == 0) {
        const long before = counter->pushes;
        if (!testproc::eventually(
                [&] { return in_process ? counter->pushes > before + 3 : streaming(); }, 30s)) {
          std::fprintf(stderr, "cycle %d: no pictures\n", cycle);
          status = 1;
        }
        std::lock_guard lock(stamp_mutex);
        if (first_picture) {
          start_ms.push_back(
              std::chrono::duration<double, std::milli>(*first_picture - start_at).count());
        }
      }
      runtime.block_on(vcam.stop());
      if (cycle % 100 == 0 || cycle == cycles) {
        const bool back =
            testproc::eventually([&] { return lk::OwnedHandle::live() == base; }, 10s);
        std::printf("%8d %10ld %10.1f %10.1f %12.1f%s\n", cycle, lk::OwnedHandle::live(), rss_mib(),
                    heap_mib(),
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count(),
                    back ? "" : "  <- handles left behind");
        if (!back) status = 1;
      }
    }

    if (!start_ms.empty()) {
      std::sort(start_ms.begin(), start_ms.end());
      std::printf(
          "from start to the first picture (%s): median %.0f ms, p95 %.0f ms (%zu starts)\n",
          in_process ? "in this process" : "in relay processes", start_ms[start_ms.size() / 2],
          start_ms[(start_ms.size() - 1) * 95 / 100], start_ms.size());
    }
    if (minutes <= 0) {
      runtime.block_on(vcam.stop());
      ffi->reset();
      return status;
    }
    std::printf("\nstreaming %s for %.1f min, resident memory every 10 s\n", size.c_str(), minutes);
    if (auto started = runtime.block_on(vcam.start(server.url(), token)); !started) {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
      return 1;
    }
    std::vector<std::pair<double, double>> samples;
    const auto t0 = std::chrono::steady_clock::now();
    const long pushes0 = counter->pushes;
    for (double t = 0; t <= minutes * 60 + 0.5; t += 10) {
      std::this_thread::sleep_until(t0 + std::chrono::milliseconds(long(t * 1000)));
      samples.emplace_back(t / 60, rss_mib());
      std::printf("%7.0f s %8.1f MiB\n", t, samples.back().second);
    }
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("pictures relayed: %.1f a second; RSS %.1f -> %.1f MiB, slope %.3f MiB/min\n",
                (counter->pushes - pushes0) / wall, samples.front().second, samples.back().second,
                slope(samples));
    if (!csv.empty()) {
      std::ofstream out(csv);
      out << "minutes,rss_mib\n";
      for (auto [m, r] : samples) out << m << "," << r << "\n";
    }
    runtime.block_on(vcam.stop());
  }
  ffi->reset();
  return status;
}
