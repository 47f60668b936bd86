// The rig of the camera's live tests: the daemon on a private PipeWire + WirePlumber, GStreamer's
// pipewiresrc as the camera client, and what the tests read back from a client's capture.
#pragma once

#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cmath>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <ranges>
#include <set>
#include <sstream>
#include <thread>
#include <vantorel/camera_contract.hpp>

#include "camera/placeholder.hpp"
#include "relay/local_engine.hpp"
#include "relay/pipewire/platform_sink.hpp"
#include "relay/sink/extension_sink.hpp"
#include "support/microphone_client.hpp"
#include "support/picture.hpp"
#include "support/pipewire_env.hpp"
#include "support/pipewire_stand_ins.hpp"
#include "support/relay_seams.hpp"
#include "support/sound.hpp"
#include "vcam/pipewire/activation.hpp"
#include "vcam/pipewire/session.hpp"
#include "vcam/relay/vcam.hpp"
#include "vcam/runtime/runtime.hpp"

namespace camlive {

using namespace std::chrono_literals;
using testproc::eventually;
namespace cam = camera_contract;

constexpr std::size_t BGRA_FRAME = cam::CANVAS_BYTES;
constexpr std::size_t I420_FRAME = 1280 * 720 * 3 / 2;

using testpic::Rgb;

// One frame read back from a client's capture, in either format.
struct Frame {
  std::string format;
  std::vector<std::uint8_t> bytes;

  Rgb at(int x, int y) const {
    if (format == "BGRA") return testpic::bgra_at(bytes, 1280, x, y);
    const int Y = bytes[std::size_t(y) * 1280 + x];
    const int U = bytes[1280 * 720 + std::size_t(y / 2) * 640 + x / 2];
    const int V = bytes[1280 * 720 + 640 * 360 + std::size_t(y / 2) * 640 + x / 2];
    const double c = 1.164 * (Y - 16), d = U - 128, e = V - 128;
    auto clamp = [](double v) { return int(std::max(0.0, std::min(255.0, v))); };
    return {clamp(c + 1.596 * e), clamp(c - 0.392 * d - 0.813 * e), clamp(c + 2.017 * d)};
  }
};

using testpic::near;
using testpw::StandInNode;
using testpw::TestStream;
using testpw::TestWriter;

inline Rgb rgb8(camera::Rgb c) {
  return {int(std::lround(c.r * 255)), int(std::lround(c.g * 255)), int(std::lround(c.b * 255))};
}

class Camera : public ::testing::Test {
 protected:
  // The process's PipeWire session follows this test's PipeWire, and has read its graph: what the
  // sinks find from here on is what is there.
  void SetUp() override {
    ASSERT_TRUE(eventually(
        [] {
          auto session = vcam::pipewire_session();
          return session && session->known();
        },
        10s))
        << "this process never read the graph of the test's PipeWire";
  }

  void start_daemon() {
    daemon = std::make_unique<testproc::Process>(std::vector<std::string>{CAMERA_DAEMON_BIN},
                                                 (env.dir() / "daemon.log").string());
    ASSERT_TRUE(eventually([] { return vcam::device_present(); }, 10s)) << daemon->output();
  }

  // Reads `count` frames as a camera client would; returns them and how long it took.
  std::pair<std::vector<Frame>, double> grab(const std::string& format, int count) {
    const auto file = (env.dir() / ("grab-" + std::to_string(grabs++) + ".raw")).string();
    const auto begin = std::chrono::steady_clock::now();
    testproc::Process client({"gst-launch-1.0", "-q", "pipewiresrc",
                              std::string("target-object=") + cam::OUTPUT_NODE_NAME,
                              "num-buffers=" + std::to_string(count), "!",
                              "video/x-raw,format=" + format + ",width=1280,height=720", "!",
                              "filesink", "location=" + file},
                             file + ".log");
    EXPECT_EQ(client.wait_exit(30s), 0) << client.output();
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    // Read frame by frame in one call each: hundreds of megabytes a byte at a time take minutes
    // in the sanitizer build.
    std::ifstream in(file, std::ios::binary);
    const std::size_t size = format == "BGRA" ? BGRA_FRAME : I420_FRAME;
    std::vector<Frame> frames;
    for (;;) {
      Frame frame{format, std::vector<std::uint8_t>(size)};
      if (!in.read(reinterpret_cast<char*>(frame.bytes.data()), std::streamsize(size))) break;
      frames.push_back(std::move(frame));
    }
    std::filesystem::remove(file);
    return {std::move(frames), took};
  }

  // The blue value of the centre pixel of each of `count` BGRA frames a client reads. Only that
  // pixel leaves the client: whole frames written out make it hold the camera's buffers whenever
  // the disk lags, and the camera then skips ticks for want of a free buffer.
  std::vector<int> centre_blues(int count) {
    const auto file = (env.dir() / ("centre-" + std::to_string(grabs++) + ".raw")).string();
    testproc::Process client(
        {"gst-launch-1.0", "-q", "pipewiresrc",
         std::string("target-object=") + cam::OUTPUT_NODE_NAME,
         "num-buffers=" + std::to_string(count), "!",
         "video/x-raw,format=BGRA,width=1280,height=720", "!", "videocrop", "top=360", "bottom=359",
         "left=640", "right=639", "!", "filesink", "location=" + file},
        file + ".log");
    EXPECT_EQ(client.wait_exit(30s), 0) << client.output();
    std::ifstream in(file, std::ios::binary);
    std::vector<int> blues;
    for (std::uint8_t pixel[4]; in.read(reinterpret_cast<char*>(pixel), sizeof pixel);) {
      blues.push_back(pixel[0]);
    }
    std::filesystem::remove(file);
    return blues;
  }

  // The node of that name in the live graph as pw-dump prints it; null when there is none.
  static nlohmann::json node_named(std::string_view name) {
    for (auto& node : testproc::PipeWireEnv::nodes()) {
      if (node["info"]["props"].value("node.name", "") == name) return node;
    }
    return nlohmann::json();
  }

  // The node of that name once it is there (a test failure, and null, when it never comes).
  static nlohmann::json await_node(std::string_view name) {
    nlohmann::json node;
    EXPECT_TRUE(eventually([&] { return !(node = node_named(name)).is_null(); }, 10s))
        << "no node " << name;
    return node;
  }

  testproc::PipeWireEnv env;
  std::unique_ptr<testproc::Process> daemon;
  int grabs = 0;
};

inline std::vector<std::uint8_t> quadrants() {
  return testpic::quadrant_canvas(1280, 720);
}

inline bool shows_quadrants(const Frame& f) {
  return testpic::shows_quadrants([&f](std::uint32_t x, std::uint32_t y) { return f.at(x, y); },
                                  1280, 720, 24);
}

inline bool shows_placeholder(const Frame& f) {
  return near(f.at(20, 20), rgb8(camera::BACKGROUND), 6) &&
         near(f.at(640, 290), rgb8(camera::ACCENT), 12);
}

inline pid_t lock_holder() {
  std::ifstream in(cam::daemon_lock_path().value());
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// Starts `count` activations at once and waits for all their outcomes.
inline std::vector<vcam::Activation> activate(
    int count, const std::filesystem::path& daemon = CAMERA_DAEMON_BIN) {
  vcam::rt::Runtime runtime(2);
  std::vector<std::future<vcam::Activation>> pending;
  for (int i = 0; i < count; ++i) {
    pending.push_back(
        asio::co_spawn(runtime.executor(), vcam::activate_extension(daemon), asio::use_future));
  }
  std::vector<vcam::Activation> got;
  for (auto& outcome : pending) {
    const bool ready = outcome.wait_for(15s) == std::future_status::ready;
    EXPECT_TRUE(ready) << "an activation took longer than 15 s";
    got.push_back(ready ? outcome.get() : vcam::Activation{});
  }
  return got;
}

}  // namespace camlive
