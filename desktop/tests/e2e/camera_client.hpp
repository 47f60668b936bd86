// A camera client as video-call programs are: GStreamer reading "Vantorel Camera" at 1280 × 720
// BGRA for as long as it lives, keeping its last few pictures as files the test reads. It reads
// through PipeWire (pipewiresrc), or as a program that knows only V4L2 devices does: v4l2src on
// /dev/video0, started as the README starts such programs.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "support/picture.hpp"
#include "support/process.hpp"
#include "support/v4l2_layer.hpp"

namespace e2e {

namespace fs = std::filesystem;

constexpr int WIDTH = 1280, HEIGHT = 720;
constexpr std::size_t FRAME_BYTES = std::size_t{WIDTH} * HEIGHT * 4;

struct Frame {
  std::vector<std::uint8_t> bytes;
  fs::file_time_type written;  // when the client wrote it out, on the file clock
  [[nodiscard]] testpic::Rgb at(int x, int y) const {
    return testpic::bgra_at(bytes, WIDTH, std::uint32_t(x), std::uint32_t(y));
  }
};

// How the client reaches the camera: PipeWire, or V4L2 through PipeWire's layer as the README's
// command starts it, or V4L2 as the launcher (given as the wrapper) starts it.
enum class Through { PipeWire, V4l2Layer, Launcher };

class CameraClient {
 public:
  // `wrapper` runs the client through that command line (another system's GStreamer).
  explicit CameraClient(fs::path dir, std::vector<std::string> wrapper = {},
                        Through through = Through::PipeWire)
      : dir_(std::move(dir)) {
    fs::create_directories(dir_);
    std::vector<std::string> gst{"gst-launch-1.0", "-q"};
    if (through == Through::PipeWire) {
      gst.insert(gst.end(), {"pipewiresrc",
                             std::string("target-object=") + camera_contract::OUTPUT_NODE_NAME});
    } else {
      gst.insert(gst.end(), {"v4l2src", "device=/dev/video0"});
    }
    gst.insert(gst.end(),
               {"!", "video/x-raw,format=BGRA,width=1280,height=720", "!", "multifilesink",
                "location=" + (dir_ / "f%08d.raw").string(), "max-files=6"});
    auto argv = std::move(wrapper);
    if (through == Through::V4l2Layer) gst = testproc::with_vantorel_camera(gst);
    argv.insert(argv.end(), gst.begin(), gst.end());
    process_ = std::make_unique<testproc::Process>(std::move(argv), (dir_ / "client.log").string());
  }

  // The newest picture written whole, if any.
  [[nodiscard]] std::optional<Frame> latest() const {
    std::vector<fs::path> files;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(dir_, error)) {
      if (entry.path().extension() == ".raw") files.push_back(entry.path());
    }
    std::sort(files.rbegin(), files.rend());
    for (const auto& file : files) {
      if (fs::file_size(file, error) != FRAME_BYTES || error) continue;
      Frame frame{std::vector<std::uint8_t>(FRAME_BYTES), fs::last_write_time(file, error)};
      std::ifstream in(file, std::ios::binary);
      in.read(reinterpret_cast<char*>(frame.bytes.data()), std::streamsize(FRAME_BYTES));
      if (in.gcount() == std::streamsize(FRAME_BYTES) && !error) return frame;
    }
    return std::nullopt;
  }

  // Waits until the newest picture satisfies `shows`; remembers when the client wrote it out, so
  // how often and how fast the test looks does not count.
  bool eventually_shows(const std::function<bool(const Frame&)>& shows,
                        std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < until) {
      if (auto frame = latest(); frame && shows(*frame)) {
        first_seen_ = frame->written;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    return false;
  }
  [[nodiscard]] fs::file_time_type first_seen() const { return first_seen_; }

  // Saves the newest picture as ARTEFACT_DIR/<name>.png.
  void save_latest(const std::string& name) const {
    const auto frame = latest();
    if (!frame) return;
    fs::create_directories(ARTEFACT_DIR);
    const auto raw = dir_ / (name + ".bgra");
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(frame->bytes.data()), std::streamsize(FRAME_BYTES));
    testproc::capture({"convert", "-size", "1280x720", "-depth", "8", "bgra:" + raw.string(),
                       (fs::path(ARTEFACT_DIR) / (name + ".png")).string()});
  }

  [[nodiscard]] std::string log() const { return process_->output(); }

 private:
  fs::path dir_;
  std::unique_ptr<testproc::Process> process_;
  fs::file_time_type first_seen_{};
};

}  // namespace e2e
