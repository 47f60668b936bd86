#include "camera/input_node.hpp"

#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "camera/stream_params.hpp"

namespace camera {
namespace {

using namespace camera_contract;

// The input offers exactly the contract's buffers.
constexpr BufferCount INPUT_BUFFER_COUNT{static_cast<int>(INPUT_BUFFERS),
                                         static_cast<int>(INPUT_BUFFERS_REQUIRED_FOR_STARTUP),
                                         static_cast<int>(INPUT_BUFFERS)};

}  // namespace

const pw_stream_events InputNode::EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .param_changed = on_param,
    .add_buffer = on_add_buffer,
    .remove_buffer = on_remove_buffer,
    .process = on_process,
};

InputNode::InputNode(pw_core* core, NewestPicture& newest, OutputNode& output)
    : newest_(newest), output_(output) {
  const std::string uid(DEVICE_UID);
  stream_ = pw_stream_new(
      core, std::string(INPUT_STREAM_NAME).c_str(),
      pw_properties_new(
          PW_KEY_MEDIA_CLASS, "Video/Sink", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_NODE_NAME,
          INPUT_NODE_NAME, PW_KEY_NODE_DESCRIPTION, std::string(INPUT_STREAM_NAME).c_str(),
          PW_KEY_NODE_AUTOCONNECT, "false", PROP_DEVICE_UID, uid.c_str(), PROP_STREAM_ID,
          std::string(INPUT_STREAM_ID).c_str(), PROP_STREAM_DIRECTION, DIRECTION_INPUT, nullptr));
  if (stream_ == nullptr) {
    throw std::runtime_error(std::string("addStream failed: could not create the input node: ") +
                             std::strerror(errno));
  }
  pw_stream_add_listener(stream_, &listener_, &EVENTS, this);
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* input_formats[1] = {video_format(&b, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_BGRA)};
  const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                   PW_STREAM_FLAG_MAP_BUFFERS, input_formats, 1);
  if (rc < 0) {
    throw std::runtime_error(std::string("addStream failed: could not publish the input node: ") +
                             spa_strerror(rc));
  }
}

InputNode::~InputNode() {
  newest_.forget();  // it lies in this node's buffers or copy
  if (stream_ != nullptr) pw_stream_destroy(stream_);
}

void InputNode::on_state(void* data, pw_stream_state old, pw_stream_state state, const char*) {
  auto* self = static_cast<InputNode*>(data);
  if (state == PW_STREAM_STATE_STREAMING) {
    info("sink started");
  } else if (old == PW_STREAM_STATE_STREAMING) {
    self->forget_picture();  // the placeholder from the next tick on
    info("sink stopped");
  }
}

void InputNode::forget_picture() {
  newest_.forget();
  if (held_ != nullptr) pw_stream_queue_buffer(stream_, held_);
  held_ = nullptr;
}

void InputNode::on_add_buffer(void* data, pw_buffer*) {
  ++static_cast<InputNode*>(data)->buffers_;
}

void InputNode::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<InputNode*>(data);
  --self->buffers_;
  if (buffer == self->held_) {
    self->held_ = nullptr;
    self->newest_.forget();
  }
}

void InputNode::on_param(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<InputNode*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  set_buffer_params(self->stream_, INPUT_BUFFER_COUNT, BGRA_STRIDE * H, BGRA_STRIDE);
}

void InputNode::on_process(void* data) {
  auto* self = static_cast<InputNode*>(data);
  // Take everything the writer queued and give back all but the newest at once.
  pw_buffer* newest = nullptr;
  while (pw_buffer* b = pw_stream_dequeue_buffer(self->stream_)) {
    if (newest != nullptr) pw_stream_queue_buffer(self->stream_, newest);
    newest = b;
  }
  if (newest == nullptr) return;
  // Only a whole, intact picture counts: an empty or corrupted buffer leaves the newest picture and
  // its time as they are (its memory may still hold an old picture).
  const spa_data& d = newest->buffer->datas[0];
  // The chunk lives in memory the writer shares and may change at any time: each of its values is
  // read once, and only the copies are checked and used.
  spa_chunk chunk{};
  if (d.chunk != nullptr) {
    chunk.offset = read_once(d.chunk->offset);
    chunk.size = read_once(d.chunk->size);
    chunk.stride = read_once(d.chunk->stride);
    chunk.flags = read_once(d.chunk->flags);
  }
  const std::uint32_t stride =
      chunk.stride > 0 ? static_cast<std::uint32_t>(chunk.stride) : BGRA_STRIDE;
  const std::uint64_t needed = std::uint64_t{stride} * (H - 1) + BGRA_STRIDE;
  const bool whole = d.data != nullptr && d.chunk != nullptr && stride >= BGRA_STRIDE &&
                     (chunk.flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && chunk.size >= needed &&
                     std::uint64_t{chunk.offset} + needed <= d.maxsize;
  if (!whole) {
    pw_stream_queue_buffer(self->stream_, newest);
    return;
  }
  const auto* src = static_cast<const std::uint8_t*>(d.data) + chunk.offset;
  if (self->buffers_ > static_cast<int>(INPUT_QUEUE_SIZE)) {
    // Holding this one back leaves the writer its whole queue; the previous one goes back now.
    if (self->held_ != nullptr) pw_stream_queue_buffer(self->stream_, self->held_);
    self->held_ = newest;
    self->newest_.hold(src, stride, NewestPicture::Clock::now());
  } else {
    // Holding one would shrink the writer's queue: keep a copy.
    self->copy_.resize(std::size_t{BGRA_STRIDE} * H);
    for (std::uint32_t row = 0; row < H; ++row) {
      std::memcpy(self->copy_.data() + std::size_t{row} * BGRA_STRIDE,
                  src + std::size_t{row} * stride, BGRA_STRIDE);
    }
    pw_stream_queue_buffer(self->stream_, newest);
    if (self->held_ != nullptr) pw_stream_queue_buffer(self->stream_, self->held_);
    self->held_ = nullptr;
    self->newest_.hold(self->copy_.data(), BGRA_STRIDE, NewestPicture::Clock::now());
  }
  self->output_.picture_arrived();
}

}  // namespace camera
