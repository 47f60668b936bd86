// Stand-ins on a private PipeWire for the camera's tests: a bare stream on a thread loop of its
// own, a node that carries the device UID and holds every buffer it is given (a stalled reader),
// and a writer that can queue what a broken writer would.
#pragma once

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

namespace testpw {

// One PipeWire stream offering BGRA 1280 x 720 at 30 fps, on a thread loop of its own.
class TestStream {
 public:
  TestStream(pw_properties* props, const pw_stream_events* events, void* data,
             pw_direction direction, pw_stream_flags flags) {
    pw_init(nullptr, nullptr);
    loop_ = pw_thread_loop_new("test-stream", nullptr);
    pw_thread_loop_lock(loop_);
    pw_thread_loop_start(loop_);
    context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
    core_ = pw_context_connect(context_, nullptr, 0);
    stream_ = pw_stream_new(core_, "test stream", props);
    pw_stream_add_listener(stream_, &listener_, events, data);
    spa_video_info_raw raw{};
    raw.format = SPA_VIDEO_FORMAT_BGRA;
    raw.size = {1280, 720};
    raw.framerate = {30, 1};
    std::uint8_t storage[512];
    spa_pod_builder b{};
    spa_pod_builder_init(&b, storage, sizeof storage);
    const spa_pod* formats[1] = {spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &raw)};
    pw_stream_connect(stream_, direction, PW_ID_ANY, flags, formats, 1);
    pw_thread_loop_unlock(loop_);
  }
  ~TestStream() {
    pw_thread_loop_stop(loop_);
    pw_stream_destroy(stream_);
    pw_core_disconnect(core_);
    pw_context_destroy(context_);
    pw_thread_loop_destroy(loop_);
  }
  TestStream(const TestStream&) = delete;
  TestStream& operator=(const TestStream&) = delete;

  [[nodiscard]] pw_stream* stream() const { return stream_; }
  // Runs `fn` with the stream's loop locked.
  template <class Fn>
  auto locked(Fn fn) {
    pw_thread_loop_lock(loop_);
    auto result = fn();
    pw_thread_loop_unlock(loop_);
    return result;
  }

 private:
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
};

// A stand-in node carrying the device UID. As an input (the default) it takes buffers and never
// gives them back: a reader that has stalled.
struct StandInOptions {
  std::string name = "stalled-input";
  const char* direction_property =
      camera_contract::DIRECTION_INPUT;  // nullptr: the node does not say
  bool carries_uid = true;               // false: a node of someone else's, not of the device
};

class StandInNode {
 public:
  explicit StandInNode(StandInOptions options = {})
      : stream_(properties(options), events(), this, PW_DIRECTION_INPUT,
                PW_STREAM_FLAG_MAP_BUFFERS) {}
  std::size_t held() {
    return stream_.locked([&] { return held_.size(); });
  }

 private:
  static pw_properties* properties(const StandInOptions& options) {
    const std::string uid(camera_contract::DEVICE_UID);
    auto* props = pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Sink", PW_KEY_MEDIA_TYPE, "Video",
                                    PW_KEY_NODE_NAME, options.name.c_str(), PW_KEY_NODE_AUTOCONNECT,
                                    "false", nullptr);
    if (options.carries_uid)
      pw_properties_set(props, camera_contract::PROP_DEVICE_UID, uid.c_str());
    if (options.direction_property != nullptr) {
      pw_properties_set(props, camera_contract::PROP_STREAM_DIRECTION, options.direction_property);
    }
    return props;
  }
  static const pw_stream_events* events() {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.process = [](void* data) {
        auto* self = static_cast<StandInNode*>(data);
        while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_.stream())) {
          self->held_.push_back(b);
        }
      };
      return e;
    }();
    return &events;
  }

  std::vector<pw_buffer*> held_;
  TestStream stream_;  // last: its callbacks use the members above
};

// A test writer on the daemon's input that can queue what a broken writer would.
class TestWriter {
 public:
  enum class Buffer { Picture, Empty, Corrupted };
  // What a buffer's chunk claims about the picture in it; a field left unset keeps the honest value
  // (offset 0, stride 5120, the picture's size, no flags).
  struct Chunk {
    std::optional<std::uint32_t> offset, stride, size, flags;
  };

  TestWriter()
      : stream_(pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Playback",
                                  PW_KEY_TARGET_OBJECT, camera_contract::INPUT_NODE_NAME, nullptr),
                events(), this, PW_DIRECTION_OUTPUT,
                static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DRIVER |
                                             PW_STREAM_FLAG_MAP_BUFFERS)) {}

  bool linked() const { return state_ == PW_STREAM_STATE_STREAMING; }

  // Queues one buffer; false when none was free.
  bool queue(Buffer kind, const std::vector<std::uint8_t>& picture) {
    switch (kind) {
      case Buffer::Empty:
        return queue(Chunk{{}, {}, 0u, {}}, {});
      case Buffer::Corrupted:
        return queue(Chunk{{}, {}, {}, std::uint32_t{SPA_CHUNK_FLAG_CORRUPTED}}, picture);
      case Buffer::Picture:
        break;
    }
    return queue(Chunk{}, picture);
  }

  bool queue(const Chunk& chunk, const std::vector<std::uint8_t>& picture) {
    return stream_.locked([&] {
      pw_buffer* buffer = pw_stream_dequeue_buffer(stream_.stream());
      if (buffer == nullptr) return false;
      spa_data& d = buffer->buffer->datas[0];
      if (d.data != nullptr && d.maxsize >= picture.size()) {
        std::memcpy(d.data, picture.data(), picture.size());
      }
      d.chunk->offset = chunk.offset.value_or(0);
      d.chunk->stride = static_cast<std::int32_t>(chunk.stride.value_or(5120));
      d.chunk->size = chunk.size.value_or(static_cast<std::uint32_t>(picture.size()));
      d.chunk->flags = static_cast<std::int32_t>(chunk.flags.value_or(SPA_CHUNK_FLAG_NONE));
      pw_stream_queue_buffer(stream_.stream(), buffer);
      pw_stream_trigger_process(stream_.stream());
      return true;
    });
  }

 private:
  static const pw_stream_events* events() {
    static const pw_stream_events events = [] {
      pw_stream_events e{};
      e.version = PW_VERSION_STREAM_EVENTS;
      e.state_changed = [](void* data, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<TestWriter*>(data)->state_ = state;
      };
      return e;
    }();
    return &events;
  }

  std::atomic<pw_stream_state> state_ = PW_STREAM_STATE_UNCONNECTED;
  TestStream stream_;  // last: its callbacks use the members above
};

// Only whole, intact pictures count: an empty, corrupted or malformed buffer (a stride shorter than
// a row or too long for the buffer, a size short of the picture, an offset that runs past the end
// or wraps around) neither replaces the newest picture nor makes it fresh again, so the placeholder
// returns 1 s after the last real one, and the daemon stays up.

}  // namespace testpw
