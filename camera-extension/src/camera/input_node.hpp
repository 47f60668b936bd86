// The input node the desktop app writes ("Vantorel Camera Input", Video/Sink).
//
// Holds back the buffer with the newest whole picture when the writer shares more buffers than its
// queue (otherwise it keeps a copy and gives every buffer back), hands every other buffer back at
// once so that a writer is never held up, and tells the output. It is the one owner of the newest
// picture: when the writer or the held buffer goes, or the node itself, the picture goes too. Runs
// on the daemon's loop thread.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <vector>

#include "camera/newest_picture.hpp"
#include "camera/output_node.hpp"

namespace camera {

class InputNode {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  InputNode(pw_core* core, NewestPicture& newest, OutputNode& output);
  ~InputNode();
  InputNode(const InputNode&) = delete;
  InputNode& operator=(const InputNode&) = delete;

 private:
  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param(void* self, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* self, pw_buffer* buffer);
  static void on_remove_buffer(void* self, pw_buffer* buffer);
  static void on_process(void* self);
  void forget_picture();

  NewestPicture& newest_;
  OutputNode& output_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  int buffers_ = 0;            // how many buffers the writer shares with us
  pw_buffer* held_ = nullptr;  // the buffer with the newest picture, held back from the writer
  std::vector<std::uint8_t> copy_;
};

}  // namespace camera
