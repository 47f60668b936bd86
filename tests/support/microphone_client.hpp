// A microphone client as call apps are: GStreamer's pipewiresrc recording "Vantorel Microphone" in
// its own format (48 kHz mono F32).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "support/process.hpp"

namespace testsound {

// Records `buffers` buffers of the microphone (one graph cycle each) into `dir`.
inline std::vector<float> record_microphone(const std::filesystem::path& dir, int buffers) {
  const auto file = (dir / "microphone.raw").string();
  testproc::Process client(
      {"gst-launch-1.0", "-q", "pipewiresrc",
       std::string("target-object=") + camera_contract::MICROPHONE_NODE_NAME,
       "num-buffers=" + std::to_string(buffers),
       // Without copying, this pipewiresrc hands on no audio buffers at all.
       "always-copy=true", "!", "audio/x-raw,format=F32LE,rate=48000,channels=1", "!", "filesink",
       "location=" + file},
      file + ".log");
  EXPECT_EQ(client.wait_exit(std::chrono::seconds(30)), 0) << client.output();
  std::ifstream in(file, std::ios::binary);
  std::vector<float> samples;
  float sample;
  while (in.read(reinterpret_cast<char*>(&sample), sizeof sample)) samples.push_back(sample);
  std::filesystem::remove(file);
  return samples;
}

}  // namespace testsound
