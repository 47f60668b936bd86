// Runs the relay headless: joins a LiveKit room as the silent receiver, relays the persona's video
// to "Vantorel Camera" (activating the camera daemon given with --camera; without it the canvases
// are only counted), and prints every status as the front end would receive it.
//   vcam-relay-demo WS_URL TOKEN [seconds] [--ice URL] [--camera DAEMON]   (--help for more)
#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "livekit/livekit_room_client.hpp"
#include "relay/local_engine.hpp"
#include "relay/pipewire/platform_sink.hpp"
#include "vcam/log/log.hpp"
#include "vcam/pipewire/activation.hpp"
#include "vcam/relay/vcam.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

// Set by the signal handlers and polled by the loop in main, which then shuts down in the normal
// way.
std::atomic<bool> interrupted = false;

// Counts the canvases on their way to the camera (or to nowhere).
class CountingSink final : public vcam::FrameSink {
 public:
  explicit CountingSink(std::unique_ptr<vcam::FrameSink> inner) : inner_(std::move(inner)) {}
  // Counts before passing the canvas on, so a push that the inner sink refuses is counted as well.
  vcam::Expected<> push_bgra(std::span<const std::uint8_t> data, std::size_t stride) override {
    ++pushed;
    return inner_->push_bgra(data, stride);
  }
  void idle() override { inner_->idle(); }
  // Static because the sink is moved into the Vcam, after which main has no handle on it to read
  // the count from.
  static inline std::atomic<long> pushed = 0;

 private:
  std::unique_ptr<vcam::FrameSink> inner_;
};

}  // namespace

// Builds a chain from room client through CountingSink to the camera or a NullSink, starts it, and
// prints the count each second until the time is up or a signal comes.
int main(int argc, char** argv) {
  std::string url, token, camera;
  int seconds = 0;
  lk::LiveKitRoomClient::Settings settings;
  CLI::App cli{"Runs the relay headless against a LiveKit room and prints every status.",
               "vcam-relay-demo"};
  cli.add_option("url", url, "the LiveKit server's WebSocket URL")->required();
  cli.add_option("token", token, "an access token for the room")->required();
  cli.add_option("seconds", seconds, "how long to relay (0: until interrupted)")
      ->check(CLI::NonNegativeNumber);
  cli.add_option("--ice", settings.ice_servers, "an ICE server URL (repeatable)");
  cli.add_option("--camera", camera, "the camera daemon to activate and feed");
  CLI11_PARSE(cli, argc, argv);

  std::signal(SIGINT, [](int) { interrupted = true; });
  std::signal(SIGTERM, [](int) { interrupted = true; });

  vcam::log::init_from_env();
  auto ffi = lk::FfiClient::start();
  if (!ffi) {
    std::fprintf(stderr, "%s\n", ffi.error().message.c_str());
    return 1;
  }
  // The inner scope destroys the Vcam, the sinks and the runtime before the FFI client is released
  // below; `rc` stands outside to outlive it.
  int rc = 0;
  {
    vcam::rt::Runtime runtime(2);
    std::unique_ptr<vcam::FrameSink> sink = std::make_unique<vcam::NullSink>();
    if (!camera.empty()) {
      // The outcome is printed but decides nothing: the platform sink is tried either way, and if
      // there is none the NullSink stays in place.
      auto outcome = runtime.block_on(vcam::activate_extension(camera));
      std::printf("camera activation: %s\n", outcome.message.c_str());
      if (auto platform = vcam::platform_sink()) sink = std::move(*platform);
    }
    vcam::Vcam vcam = vcam::local_vcam(std::make_shared<lk::LiveKitRoomClient>(*ffi, settings),
                                       std::make_unique<CountingSink>(std::move(sink)),
                                       std::make_shared<vcam::rt::SteadyClock>(),
                                       camera.empty() ? nullptr : vcam::platform_audio_sink());
    // Attached before start, so that statuses sent while connecting are printed too.
    vcam.tap_status([](const vcam::VcamStatus& s) {
      std::printf("vcam-status %s\n", s.to_json().dump().c_str());
      std::fflush(stdout);
    });
    if (auto started = runtime.block_on(vcam.start(url, token)); !started) {
      rc = 1;
    } else {
      const auto begin = std::chrono::steady_clock::now();
      long last = 0;
      // Tested once a second, so a signal can take up to about a second to end the loop. With
      // `seconds` at 0 only a signal ends it.
      while (!interrupted && (seconds == 0 || std::chrono::steady_clock::now() - begin <
                                                  std::chrono::seconds(seconds))) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // Read once, so that no canvas is lost between two lines: totals of 60 and then 90 print
        // 30, and 90 becomes the next base.
        long now = CountingSink::pushed;
        std::printf("canvases in the last second: %ld\n", now - last);
        std::fflush(stdout);
        last = now;
      }
    }
    // Runs after a failed start as well as after the loop, while the runtime that carries it out
    // still exists.
    runtime.block_on(vcam.stop());
  }
  ffi->reset();
  return rc;
}
