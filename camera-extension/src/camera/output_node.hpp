// The output node camera clients read ("Vantorel Camera", Video/Source, role Camera).
//
// Its own driver: a timer triggers a graph cycle 30 times a second while at least one consumer is
// linked (the stream is streaming) and stops when the last one leaves; a new picture from the
// input moves the next cycle forward (TickSchedule). Each cycle writes the newest picture while it
// is fresh, else the placeholder, in the negotiated format (BGRA or I420), unless the buffer
// already holds it. Runs on the daemon's loop thread.
//
// When the last link to it goes, the node asks PipeWire to suspend it at once, as the session
// manager does after a few idle seconds: that ends the negotiated format and frees every buffer.
// A client that leaves while holding buffers (PipeWire 0.3's V4L2 layer keeps those the program
// had queued) never hands them back, and the next client, linked to the buffers the node still
// has, would wait for pictures for ever.
#pragma once

#include <pipewire/pipewire.h>

#include <cstdint>
#include <set>
#include <vector>

#include "camera/newest_picture.hpp"
#include "camera/placeholder.hpp"
#include "camera/tick_schedule.hpp"

namespace camera {

class OutputNode {
 public:
  // Throws std::runtime_error "addStream failed: {error}".
  OutputNode(pw_core* core, pw_loop* loop, const Placeholder& placeholder,
             const NewestPicture& newest);
  ~OutputNode();
  OutputNode(const OutputNode&) = delete;
  OutputNode& operator=(const OutputNode&) = delete;

  // The input has a new picture: send it now, or as soon as the schedule allows.
  void picture_arrived();

 private:
  // An output buffer and what it holds (NewestPicture::NOTHING, PLACEHOLDER or a picture's id).
  struct Slot {
    pw_buffer* buffer;
    std::uint64_t holds;
  };

  static const pw_stream_events EVENTS;
  static void on_state(void* self, pw_stream_state old, pw_stream_state state, const char* error);
  static void on_param(void* self, uint32_t id, const spa_pod* param);
  static void on_add_buffer(void* self, pw_buffer* buffer);
  static void on_remove_buffer(void* self, pw_buffer* buffer);
  static void on_process(void* self);
  static void on_tick(void* self, uint64_t expirations);
  static void on_global(void* self, uint32_t id, uint32_t permissions, const char* type,
                        uint32_t version, const spa_dict* props);
  static void on_global_remove(void* self, uint32_t id);
  void suspend();
  void start();
  void stop();
  void tick();
  void arm_timer();
  // Writes `picture` (BGRA rows of `stride` bytes) into `out` in the negotiated format; false when
  // the buffer is too small.
  bool write(const std::uint8_t* picture, std::uint32_t stride, bool placeholder, spa_data& out);

  pw_loop* loop_;
  const Placeholder& placeholder_;
  const NewestPicture& newest_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  std::set<std::uint32_t> links_;  // the links from this node, by id
  pw_proxy* node_ = nullptr;       // this node, bound to send it commands
  spa_source* timer_ = nullptr;
  bool timer_running_ = false;
  TickSchedule schedule_;
  std::uint32_t format_ = 0;  // SPA video format negotiated with the clients
  std::uint64_t sequence_ = 0;
  std::vector<Slot> slots_;
  std::vector<std::uint8_t> placeholder_i420_;  // converted at the first I420 tick
};

}  // namespace camera
