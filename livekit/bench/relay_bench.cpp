// The relay end to end: a real LiveKit server on loopback, the persona simulator publishing a
// 1920 x 1080 picture at 30 fps, and the relay writing into a sink that reads the capture time
// stamped into each picture. Prints canvases per second reaching the sink, the relay process's CPU
// use while streaming, and the delay from capture to canvas (median and 90th percentile). Then
// counts the allocations over 300 frames: ours (C++) by calling function, and the C ones (the
// LiveKit FFI core's, libyuv's) by library.
//   livekit_relay_bench [seconds] [WxH] [fps]
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "livekit/livekit_room_client.hpp"
#include "livekit/token.hpp"
#include "relay/letterboxer.hpp"
#include "relay/local_engine.hpp"
#include "support/alloc_count.hpp"
#include "support/livekit_server.hpp"
#include "support/pattern.hpp"
#include "vcam/log/log.hpp"
#include "vcam/relay/vcam.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

class StampSink final : public vcam::FrameSink {
 public:
  explicit StampSink(vcam::Placement placement) : placement_(placement) {
    delays_.reserve(1 << 16);  // no allocation of ours while counting
  }
  vcam::Expected<> push_bgra(std::span<const std::uint8_t> data, std::size_t) override {
    const auto now = persona::now_stamp_ms();
    const auto stamp = persona::read_stamp(
        data, 1280, {placement_.left, placement_.top, placement_.width, placement_.height});
    std::lock_guard lock(mutex_);
    ++pushes_;
    ++total_;
    const auto delay = static_cast<std::int32_t>(now - stamp);
    if (delay >= 0 && delay < 5000) delays_.push_back(delay);  // black warm-up frames read as noise
    return {};
  }
  std::pair<long, std::vector<int>> take() {
    std::lock_guard lock(mutex_);
    auto out = std::pair{pushes_, std::move(delays_)};
    pushes_ = 0;
    delays_.clear();
    delays_.reserve(1 << 16);
    return out;
  }
  long total() {
    std::lock_guard lock(mutex_);
    return total_;
  }

 private:
  vcam::Placement placement_;
  std::mutex mutex_;
  long pushes_ = 0;
  long total_ = 0;
  std::vector<int> delays_;
};

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const std::string size = argc > 2 ? argv[2] : "1920x1080";
  const std::string fps = argc > 3 ? argv[3] : "30";
  unsigned w = 1920, h = 1080;
  std::sscanf(size.c_str(), "%ux%u", &w, &h);

  vcam::log::configure(vcam::log::Filter::parse("warn"), {});
  auto ffi = lk::FfiClient::start();
  if (!ffi) {
    std::fprintf(stderr, "%s\n", ffi.error().message.c_str());
    return 1;
  }
  {
    testproc::LiveKitServer server(LIVEKIT_SERVER_BIN);
    auto log = (server.dir() / "sim.log").string();
    testproc::Process sim({PERSONA_SIM_BIN, "run", "--url", server.url(), "--room", "bench",
                           "--ice", "stun:127.0.0.1:3478", "--size", size, "--fps", fps},
                          log);
    vcam::rt::Runtime runtime(2);
    auto sink = std::make_unique<StampSink>(vcam::Letterboxer::place(w, h, 1280, 720));
    auto* stamps = sink.get();
    vcam::Vcam vcam = vcam::local_vcam(
        std::make_shared<lk::LiveKitRoomClient>(
            *ffi, lk::LiveKitRoomClient::Settings{{"stun:127.0.0.1:3478"}, 0, 3000}),
        std::move(sink));
    auto token = lk::mint_token({"devkey", "secret", "relay", "bench", false, true, std::nullopt});
    if (auto started = runtime.block_on(vcam.start(server.url(), token)); !started) {
      std::fprintf(stderr, "%s\n", started.error().message.c_str());
      return 1;
    }
    if (!testproc::eventually([&] { return vcam.status() == vcam::VcamStatus::streaming(w, h); },
                              std::chrono::seconds(30))) {
      std::fprintf(stderr, "no persona video: %s\n", vcam.status().to_json().dump().c_str());
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(3));  // let the encoder settle
    (void)stamps->take();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = cpu_seconds() - cpu0;
    auto [pushes, delays] = stamps->take();
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) {
      return delays.empty() ? -1 : delays[std::size_t(p * (delays.size() - 1))];
    };
    std::printf("persona %s at %s fps, %d s\n", size.c_str(), fps.c_str(), seconds);
    std::printf("canvases per second at the sink: %.1f\n", pushes / wall);
    std::printf("relay process CPU: %.0f %% of one core (2 cores here)\n", 100.0 * cpu / wall);
    std::printf("capture to canvas: median %d ms, p90 %d ms (%zu stamped canvases)\n", pct(0.5),
                pct(0.9), delays.size());

    constexpr long FRAMES = 300;
    const long first = stamps->total();
    alloccount::start();
    const bool counted = testproc::eventually([&] { return stamps->total() - first >= FRAMES; },
                                              std::chrono::seconds(60));
    const auto report = alloccount::stop();
    if (counted) {
      alloccount::print(report, stamps->total() - first, 24);
    } else {
      std::fprintf(stderr, "fewer than %ld frames in a minute: no allocation count\n", FRAMES);
    }
    runtime.block_on(vcam.stop());
  }
  ffi->reset();
  return 0;
}
