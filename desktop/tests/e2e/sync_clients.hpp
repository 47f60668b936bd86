// The clients that time the whole chain: a camera client reading the capture stamps out of the
// persona's pictures, and a microphone client finding the gaps of the persona's tone (the simulator
// falls silent at every whole second of its capture clock). Both are GStreamer's pipewiresrc, as
// call apps are, and hand what they read over a pipe to a thread of this process.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "livekit/token.hpp"
#include "relay/letterboxer.hpp"
#include "support/pattern.hpp"
#include "support/process.hpp"

namespace e2e {

// The command that publishes the persona into `room` through the official LiveKit Python SDK
// (tools/sdk-persona): the simulator's picture and tone through the SDK's own video and audio
// sources.
inline std::vector<std::string> sdk_persona_argv(const std::string& url, const std::string& room,
                                                 const std::string& size, int fps) {
  const auto token =
      lk::mint_token({"devkey", "secret", "persona", room, true, false, R"({"role":"persona"})"});
  return {SDK_PYTHON, SDK_PERSONA_SCRIPT, url, token, PERSONA_PATTERN_LIBRARY, "--size", size,
          "--fps",    std::to_string(fps)};
}

using Clock = std::chrono::steady_clock;

// A program whose standard output this process reads through a named pipe in `dir`; stopped (its
// whole process group) when the object goes.
class PipedProgram {
 public:
  PipedProgram(const std::filesystem::path& dir, const std::string& name,
               std::vector<std::string> argv) {
    const auto fifo = dir / (name + ".fifo");
    std::filesystem::remove(fifo);
    if (mkfifo(fifo.c_str(), 0600) != 0) return;
    // Open for reading first, without waiting, so that the program's open for writing finds a
    // reader at once; then reads wait for its output again.
    const int fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    out_ = fdopen(fd, "r");
    program_.emplace(std::move(argv), fifo.string(), std::vector<std::string>{},
                     testproc::Output::StdoutOnly);
  }
  PipedProgram(const PipedProgram&) = delete;
  PipedProgram& operator=(const PipedProgram&) = delete;
  ~PipedProgram() {
    program_.reset();
    if (out_ != nullptr) std::fclose(out_);
  }
  // Fills `into`; false at the end of the output.
  bool read(std::span<std::uint8_t> into) {
    return out_ != nullptr && std::fread(into.data(), 1, into.size(), out_) == into.size();
  }
  // Stops the program: a reader waiting on its output sees the end.
  void stop() { program_.reset(); }

 private:
  FILE* out_ = nullptr;
  std::optional<testproc::Process> program_;
};

// One picture: when it arrived (seconds into the run), its stamp and how old it was.
struct Sample {
  double t;
  std::uint32_t stamp;
  int delay_ms;
};

// Keeps the delay of each picture the first time its stamp is seen (a camera repeats pictures).
class Stamps {
 public:
  void seen(std::uint32_t stamp, Clock::time_point start) {
    const auto delay = static_cast<std::int32_t>(persona::now_stamp_ms() - stamp);
    std::lock_guard lock(mutex_);
    ++frames_;
    if (stamp == last_) return;
    last_ = stamp;
    if (delay < 0 || delay > 5000) return;  // a picture before the stamps (warm-up, black)
    samples_.push_back({std::chrono::duration<double>(Clock::now() - start).count(), stamp, delay});
  }
  // The pictures since the last take, and how many frames the client read.
  std::pair<std::vector<Sample>, long> take() {
    std::lock_guard lock(mutex_);
    return {std::exchange(samples_, {}), std::exchange(frames_, 0)};
  }

 private:
  std::mutex mutex_;
  std::uint32_t last_ = 0;
  long frames_ = 0;
  std::vector<Sample> samples_;
};

// Finds the gaps of the persona's tone in the sound as it arrives: 10 ms of tone, then 20 ms of
// silence, is a gap; its delay is how long after the persona fell silent (its second of the Unix
// time, and the gap's phase in it) its first sample arrived.
class GapFinder {
 public:
  // `arrived_us`: when the last of `samples` arrived (Unix time); earlier ones 1/48 ms apart.
  template <class Value, class Found>
  void feed(std::span<const Value> samples, double full_scale, std::int64_t arrived_us,
            Found&& found) {
    constexpr std::size_t TONE = 480, GAP = 960;
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (std::fabs(double(samples[i]) / full_scale) >= 1e-3) {
        quiet_ = 0;
        if (++loud_ >= TONE) after_tone_ = true;
        continue;
      }
      loud_ = 0;
      if (++quiet_ != GAP || !after_tone_) continue;
      after_tone_ = false;
      const auto back = static_cast<std::int64_t>(samples.size() - 1 - i + GAP - 1);
      const std::int64_t onset_ms = (arrived_us - back * 1'000'000 / 48000) / 1000;
      const std::int64_t second = onset_ms / 1000;
      found(second, static_cast<int>(onset_ms % 1000 - persona::gap_phase_us(second) / 1000));
    }
  }

 private:
  std::size_t loud_ = 0, quiet_ = 0;
  bool after_tone_ = false;
};

// Reads the camera as a video-call program would, stamps out of every canvas. The client crops each
// canvas to the rows that hold the stamp before handing it over: 3.6 MB a frame through a pipe
// would add the pipe's own milliseconds to what is measured.
class CameraReader {
 public:
  CameraReader(const std::filesystem::path& dir, vcam::Placement placement, Clock::time_point start)
      : client_(dir, "camera-reader",
                {"gst-launch-1.0", "-q", "pipewiresrc",
                 std::string("target-object=") + camera_contract::OUTPUT_NODE_NAME, "!",
                 "video/x-raw,format=BGRA,width=1280,height=720", "!", "videocrop",
                 "top=" + std::to_string(placement.top),
                 "bottom=" + std::to_string(720 - placement.top - rows(placement)), "!", "fdsink",
                 "fd=1"}) {
    thread_ = std::thread([this, placement, start] {
      std::vector<std::uint8_t> strip(std::size_t{1280} * 4 * rows(placement));
      while (client_.read(strip)) {
        stamps.seen(persona::read_stamp(strip, 1280,
                                        {placement.left, 0, placement.width, placement.height}),
                    start);
      }
    });
  }
  ~CameraReader() {
    client_.stop();
    thread_.join();
  }
  Stamps stamps;

 private:
  static std::uint32_t rows(const vcam::Placement& p) {
    return p.height / 32 + 2;  // read_stamp samples row height / 32
  }
  PipedProgram client_;
  std::thread thread_;
};

// Listens to the microphone as a call app would, and notes how late each gap of the persona's tone
// begins: how far past its second a gap starts at the client is how late the sound arrives (under a
// second).
class MicrophoneReader {
 public:
  explicit MicrophoneReader(const std::filesystem::path& dir)
      : client_(dir, "microphone-reader",
                {"gst-launch-1.0", "-q", "pipewiresrc",
                 std::string("target-object=") + camera_contract::MICROPHONE_NODE_NAME,
                 "always-copy=true", "!", "audio/x-raw,format=F32LE,rate=48000,channels=1", "!",
                 "fdsink", "fd=1", "sync=false"}) {
    thread_ = std::thread([this] {
      std::vector<float> chunk(240);  // 5 ms: the resolution of a gap's time
      GapFinder finder;
      while (client_.read(
          {reinterpret_cast<std::uint8_t*>(chunk.data()), chunk.size() * sizeof(float)})) {
        finder.feed(std::span<const float>(chunk), 1.0, persona::now_unix_us(),
                    [this](std::int64_t second, int delay_ms) {
                      std::lock_guard lock(mutex_);
                      gaps_.push_back({second, delay_ms});
                    });
      }
    });
  }
  ~MicrophoneReader() {
    client_.stop();
    thread_.join();
  }
  struct Gap {
    std::int64_t second;  // of the Unix time, when the persona fell silent
    int delay_ms;         // how much later the client heard it
  };
  std::vector<Gap> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(gaps_, {});
  }

 private:
  PipedProgram client_;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<Gap> gaps_;
};

// The `p`-quantile of `values` (-1 when there are none).
template <class T>
int percentile(std::vector<T> values, double p) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return int(values[std::size_t(p * double(values.size() - 1))]);
}

// For each gap the microphone client heard, how much later it heard it than the camera client saw
// the pictures captured in the same second (their median; negative: the sound came first).
inline std::vector<int> sound_later_than_picture(const std::vector<MicrophoneReader::Gap>& gaps,
                                                 const std::vector<Sample>& pictures) {
  std::vector<int> offsets;
  for (const auto& gap : gaps) {
    const auto from = static_cast<std::uint32_t>(gap.second * 1000);
    std::vector<int> seen;
    for (const auto& s : pictures) {
      if (s.stamp - from < 1000) seen.push_back(s.delay_ms);
    }
    if (!seen.empty()) offsets.push_back(gap.delay_ms - percentile(seen, 0.5));
  }
  return offsets;
}

}  // namespace e2e
