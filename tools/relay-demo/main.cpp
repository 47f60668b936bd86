// Runs the relay for a few seconds against a synthetic room in which a persona publishes a moving
// test pattern, and prints what the front end would see: every status, and how many canvases
// reached the sink.
//   vcam-relay-demo [seconds] [width] [height] [fps]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "vcam/lib/vcam.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/runtime.hpp"

namespace {

using namespace std::chrono_literals;

class CountingSink final : public vcam::FrameSink {
 public:
  vcam::Expected<> push_bgra(std::span<const std::uint8_t>, std::size_t) override {
    ++pushed;
    return {};
  }
  void idle() override { ++idles; }
  static inline std::atomic<int> pushed = 0;
  static inline std::atomic<int> idles = 0;
};

// A room with one persona whose camera publishes a moving bar over colour quadrants.
class SyntheticRoom final : public vcam::room::Room, public vcam::room::RemoteVideoTrack {
 public:
  SyntheticRoom(std::uint32_t w, std::uint32_t h, int fps) : w_(w), h_(h), fps_(fps) {}
  ~SyntheticRoom() override { stop_thread(); }

  std::string name() const override { return "synthetic-demo-room"; }
  asio::awaitable<vcam::Expected<>> close() override {
    stop_thread();
    events_.close();
    co_return vcam::Expected<>{};
  }

  vcam::room::RoomEvents events(std::shared_ptr<SyntheticRoom> self) {
    auto [sender, receiver] = vcam::rt::make_channel<vcam::room::RoomEvent>();
    events_ = sender;
    events_.push(vcam::room::TrackSubscribed{{vcam::room::TrackKind::Video, self},
                                             {"TR_synthetic"},
                                             {"persona", R"({"role":"persona"})"}});
    return std::move(receiver);
  }

  vcam::room::VideoStream open_stream() override {
    auto [sender, receiver] = vcam::rt::make_channel<vcam::room::VideoFrame>(1);
    stop_thread();
    running_ = true;
    camera_ = std::thread([this, sender = sender] {
      for (std::uint32_t n = 0; running_; ++n) {
        if (!sender.push(vcam::room::VideoFrame(picture(n), 0))) break;
        std::this_thread::sleep_for(std::chrono::microseconds(1'000'000 / fps_));
      }
      sender.close();
    });
    return std::move(receiver);
  }

 private:
  vcam::room::I420Picture picture(std::uint32_t n) const {
    auto cw = vcam::room::I420Picture::chroma_width(w_),
         ch = vcam::room::I420Picture::chroma_height(h_);
    std::vector<std::uint8_t> y(std::size_t{w_} * h_), u(std::size_t{cw} * ch), v(u.size());
    std::uint32_t bar = (n * 8) % w_;
    for (std::uint32_t r = 0; r < h_; ++r) {
      for (std::uint32_t c = 0; c < w_; ++c) {
        bool top = r < h_ / 2, left = c < w_ / 2;
        y[r * w_ + c] = (c >= bar && c < bar + 16) ? 235
                        : top                      ? (left ? 81 : 145)
                                                   : (left ? 41 : 170);
      }
    }
    for (std::uint32_t r = 0; r < ch; ++r) {
      for (std::uint32_t c = 0; c < cw; ++c) {
        bool top = r < ch / 2, left = c < cw / 2;
        u[r * cw + c] = top ? (left ? 90 : 54) : (left ? 240 : 166);
        v[r * cw + c] = top ? (left ? 240 : 34) : (left ? 110 : 16);
      }
    }
    return vcam::room::I420Picture::from_planes(w_, h_, std::move(y), std::move(u), std::move(v));
  }

  void stop_thread() {
    running_ = false;
    if (camera_.joinable() && camera_.get_id() != std::this_thread::get_id()) camera_.join();
  }

  std::uint32_t w_, h_;
  int fps_;
  std::atomic<bool> running_ = false;
  std::thread camera_;
  vcam::rt::Sender<vcam::room::RoomEvent> events_;
};

class SyntheticClient final : public vcam::room::RoomClient {
 public:
  SyntheticClient(std::uint32_t w, std::uint32_t h, int fps) : w_(w), h_(h), fps_(fps) {}
  asio::awaitable<vcam::Expected<vcam::room::Connection>> connect(
      std::string, std::string, vcam::room::RoomOptions) override {
    auto room = std::make_shared<SyntheticRoom>(w_, h_, fps_);
    auto events = room->events(room);
    co_return vcam::room::Connection{room, std::move(events)};
  }

 private:
  std::uint32_t w_, h_;
  int fps_;
};

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
  const auto w = static_cast<std::uint32_t>(argc > 2 ? std::atoi(argv[2]) : 1920);
  const auto h = static_cast<std::uint32_t>(argc > 3 ? std::atoi(argv[3]) : 1080);
  const int fps = argc > 4 ? std::atoi(argv[4]) : 30;

  vcam::log::init_from_env();
  vcam::rt::Runtime runtime(2);
  vcam::Vcam vcam(std::make_shared<SyntheticClient>(w, h, fps), std::make_unique<CountingSink>());
  vcam.tap_status([](const vcam::VcamStatus& s) {
    std::printf("vcam-status %s\n", s.to_json().dump().c_str());
  });

  auto started = runtime.block_on(vcam.start("ws://synthetic", "demo-token"));
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().message.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int pushed = CountingSink::pushed;
  runtime.block_on(vcam.stop());
  std::printf("%d canvases in %d s from a %ux%u persona at %d fps (%.1f per second)\n", pushed,
              seconds, w, h, fps, pushed / double(seconds));
  return 0;
}
