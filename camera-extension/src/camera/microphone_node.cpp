#include "camera/microphone_node.hpp"

#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "camera/stream_params.hpp"

namespace camera {
namespace {

using namespace camera_contract;

constexpr std::uint32_t FRAME_BYTES = sizeof(float) * MICROPHONE_CHANNELS;

}  // namespace

const pw_stream_events MicrophoneNode::EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .add_buffer = on_add_buffer,
    .remove_buffer = on_remove_buffer,
    .process = on_process,
};

MicrophoneNode::MicrophoneNode(pw_core* core, AudioRing& ring) : ring_(ring) {
  const std::string name(MICROPHONE_NAME);
  const std::string latency =
      std::to_string(MICROPHONE_QUANTUM) + "/" + std::to_string(MICROPHONE_RATE);
  stream_ = pw_stream_new(
      core, name.c_str(),
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Audio/Source", PW_KEY_MEDIA_TYPE, "Audio",
                        PW_KEY_NODE_NAME, MICROPHONE_NODE_NAME, PW_KEY_NODE_DESCRIPTION,
                        name.c_str(), PW_KEY_NODE_NICK, name.c_str(), PW_KEY_DEVICE_VENDOR_NAME,
                        std::string(MANUFACTURER).c_str(), PW_KEY_DEVICE_PRODUCT_NAME, name.c_str(),
                        PW_KEY_PRIORITY_SESSION, SESSION_PRIORITY, PW_KEY_NODE_LATENCY,
                        latency.c_str(), PW_KEY_NODE_GROUP, MICROPHONE_NODE_GROUP, nullptr));
  if (stream_ == nullptr) {
    throw std::runtime_error(
        std::string("addStream failed: could not create the microphone node: ") +
        std::strerror(errno));
  }
  pw_stream_add_listener(stream_, &listener_, &EVENTS, this);

  std::uint8_t storage[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[1] = {microphone_format(&b)};
  const int rc = pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                                   PW_STREAM_FLAG_MAP_BUFFERS, formats, 1);
  if (rc < 0) {
    throw std::runtime_error(
        std::string("addStream failed: could not publish the microphone node: ") +
        spa_strerror(rc));
  }
}

MicrophoneNode::~MicrophoneNode() {
  if (stream_ != nullptr) pw_stream_destroy(stream_);
}

void MicrophoneNode::on_state(void* data, pw_stream_state, pw_stream_state state, const char*) {
  if (state != PW_STREAM_STATE_STREAMING) return;
  for (pw_buffer* buffer : static_cast<MicrophoneNode*>(data)->buffers_) {
    spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr) std::memset(d.data, 0, d.maxsize);
  }
}

void MicrophoneNode::on_add_buffer(void* data, pw_buffer* buffer) {
  static_cast<MicrophoneNode*>(data)->buffers_.push_back(buffer);
}

void MicrophoneNode::on_remove_buffer(void* data, pw_buffer* buffer) {
  std::erase(static_cast<MicrophoneNode*>(data)->buffers_, buffer);
}

void MicrophoneNode::on_process(void* data) {
  auto* self = static_cast<MicrophoneNode*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  if (d.data != nullptr && d.chunk != nullptr) {
    std::uint64_t frames = d.maxsize / FRAME_BYTES;
    if (buffer->requested != 0) frames = std::min<std::uint64_t>(frames, buffer->requested);
    const auto bytes = static_cast<std::uint32_t>(frames * FRAME_BYTES);
    self->ring_.read({static_cast<float*>(d.data), frames * MICROPHONE_CHANNELS},
                     AudioRing::Clock::now());
    d.chunk->offset = 0;
    d.chunk->stride = FRAME_BYTES;
    d.chunk->size = bytes;
  }
  pw_stream_queue_buffer(self->stream_, buffer);
}

}  // namespace camera
