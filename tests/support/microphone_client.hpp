// A microphone client as call apps are: GStreamer's pipewiresrc recording "Vantorel Microphone" in
// its own format (48 kHz mono F32); and what the graph says of the app's writer and of the programs
// recording. Each runs its tools through `wrapper` when one is given (another system's).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "support/process.hpp"

namespace testsound {

// Records `buffers` buffers of the microphone (one graph cycle each) into `dir`.
inline std::vector<float> record_microphone(const std::filesystem::path& dir, int buffers,
                                            std::vector<std::string> wrapper = {}) {
  const auto file = (dir / "microphone.raw").string();
  auto argv = std::move(wrapper);
  argv.insert(argv.end(),
              {"gst-launch-1.0", "-q", "pipewiresrc",
               std::string("target-object=") + camera_contract::MICROPHONE_NODE_NAME,
               "num-buffers=" + std::to_string(buffers),
               // Without copying, this pipewiresrc hands on no audio buffers at all.
               "always-copy=true", "!", "audio/x-raw,format=F32LE,rate=48000,channels=1", "!",
               "filesink", "location=" + file});
  testproc::Process client(argv, file + ".log");
  EXPECT_EQ(client.wait_exit(std::chrono::seconds(30)), 0) << client.output();
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float sample;
  while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
  std::filesystem::remove(file);
  return samples;
}

// What the live graph says of the app's microphone writer: its node (0 when there is none), and the
// media classes of the nodes its links go to.
struct WriterLinks {
  std::uint32_t node = 0;
  std::vector<std::string> peers;
};

inline WriterLinks writer_links(std::vector<std::string> wrapper = {}) {
  wrapper.push_back("pw-dump");
  auto dump = nlohmann::json::parse(testproc::capture(wrapper), nullptr, false);
  WriterLinks out;
  if (!dump.is_array()) return out;
  std::map<std::uint32_t, std::string> classes;
  for (auto& o : dump) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = o["info"]["props"];
    classes[o.value("id", 0u)] = props.value("media.class", "");
    if (props.value("node.name", "") == camera_contract::MICROPHONE_WRITER_NODE_NAME) {
      out.node = o.value("id", 0u);
    }
  }
  for (auto& o : dump) {
    if (o.value("type", "") != "PipeWire:Interface:Link") continue;
    const auto& info = o["info"];
    if (out.node != 0 && info.value("output-node-id", 0u) == out.node) {
      out.peers.push_back(classes[info.value("input-node-id", 0u)]);
    }
  }
  return out;
}

// The recording streams of the graph's programs: what desktops show as "an app is using your
// microphone" (PipeWire's PulseAudio server lists each as a source-output), by node name.
inline std::vector<std::string> recording_streams(std::vector<std::string> wrapper = {}) {
  wrapper.push_back("pw-dump");
  auto dump = nlohmann::json::parse(testproc::capture(wrapper), nullptr, false);
  std::vector<std::string> names;
  if (!dump.is_array()) return names;
  for (auto& o : dump) {
    if (o.value("type", "") != "PipeWire:Interface:Node") continue;
    const auto& props = o["info"]["props"];
    if (props.value("media.class", "") == "Stream/Input/Audio") {
      names.push_back(props.value("node.name", props.value("application.name", "?")));
    }
  }
  return names;
}

}  // namespace testsound
