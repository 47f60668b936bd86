// The camera daemon's PipeWire side: the connection to PipeWire, and through it the output node
// camera clients read (output_node.hpp) and the input node the desktop app writes
// (input_node.hpp), with the newest picture the input holds for the output (newest_picture.hpp),
// and the microphone call apps record and the desktop app plays into (microphone_node.hpp).
//
// Everything runs on the PipeWire main loop's thread, the daemon's one serial executor.
#pragma once

#include <pipewire/pipewire.h>

#include <chrono>
#include <memory>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "camera/input_node.hpp"
#include "camera/microphone_node.hpp"
#include "camera/newest_picture.hpp"
#include "camera/output_node.hpp"
#include "camera/placeholder.hpp"

namespace camera {

// The device: the connection to PipeWire and its streams: the camera's output first, its input, and
// the microphone.
class CameraDaemon {
 public:
  // Connects to PipeWire and publishes the nodes (the camera's output first). Throws
  // std::runtime_error with "addDevice failed: {error}" when the context or its timer cannot be
  // made, "addStream failed: {error}" when a node cannot be made. When PipeWire cannot be reached
  // (not started yet at login), or the connection is lost later (PipeWire restarted), the daemon
  // connects again, every RECONNECT_EVERY until it succeeds, and publishes the nodes afresh.
  CameraDaemon(pw_loop* loop, Placeholder placeholder);
  ~CameraDaemon();
  CameraDaemon(const CameraDaemon&) = delete;
  CameraDaemon& operator=(const CameraDaemon&) = delete;

  static constexpr std::chrono::milliseconds RECONNECT_EVERY{500};

 private:
  bool connect_core();  // false, with `no_core_` saying why, when PipeWire cannot be reached
  void publish();       // the streams on the connected core; throws as the constructor says
  void connect();       // both; throws "addDevice failed" when PipeWire cannot be reached
  void disconnect();    // the nodes (the picture goes with the input) and the core
  void release();
  void reconnect_in(std::chrono::milliseconds delay);
  static void on_core_error(void* self, uint32_t id, int seq, int res, const char* message);
  static void on_reconnect(void* self, uint64_t expirations);

  pw_loop* loop_;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  std::string no_core_;  // why the last connection failed
  spa_hook core_listener_{};
  spa_source* reconnect_ = nullptr;
  Placeholder placeholder_;
  NewestPicture newest_;
  std::unique_ptr<OutputNode> output_;
  std::unique_ptr<InputNode> input_;
  std::unique_ptr<MicrophoneNode> microphone_;
};

}  // namespace camera
