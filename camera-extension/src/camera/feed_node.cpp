/*
 * Receives audio buffers from a PipeWire input stream and appends their samples to an AudioRing
 * the caller owns. The constructor creates the stream, attaches the callbacks, then connects with
 * a single offered format; from there PipeWire drives on_state and on_process. The two meet in the
 * ring: on_process fills it, on_state empties it when streaming ends.
 */
#include "camera/feed_node.hpp"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "camera/stream_params.hpp"

namespace camera {
using namespace camera_contract;

const pw_stream_events FeedNode::EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .process = on_process,
};

FeedNode::FeedNode(pw_core* core, AudioRing& ring) : ring_(ring) {
  const std::string name(MICROPHONE_FEED_NAME);
  stream_ = pw_stream_new(
      core, name.c_str(),
      pw_properties_new(PW_KEY_MEDIA_CLASS, "Stream/Input/Audio", PW_KEY_MEDIA_TYPE, "Audio",
                        PW_KEY_NODE_NAME, MICROPHONE_FEED_NODE_NAME, PW_KEY_NODE_DESCRIPTION,
                        name.c_str(), PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_GROUP,
                        MICROPHONE_NODE_GROUP, nullptr));
  if (stream_ == nullptr) {
    throw std::runtime_error(std::string("addStream failed: could not create the feed node: ") +
                             std::strerror(errno));
  }
  pw_stream_add_listener(stream_, &listener_, &EVENTS, this);
  std::uint8_t storage[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[1] = {microphone_format(&b)};
  const int rc = pw_stream_connect(stream_, PW_DIRECTION_INPUT, PW_ID_ANY,
                                   PW_STREAM_FLAG_MAP_BUFFERS, formats, 1);
  if (rc < 0) {
    throw std::runtime_error(std::string("addStream failed: could not publish the feed node: ") +
                             spa_strerror(rc));
  }
}

FeedNode::~FeedNode() {
  // The ring is only borrowed, so samples left in it would still be there for its reader after
  // this node is gone.
  ring_.clear();
  if (stream_ != nullptr) pw_stream_destroy(stream_);
}

void FeedNode::on_state(void* data, pw_stream_state old, pw_stream_state state, const char*) {
  auto* self = static_cast<FeedNode*>(data);
  // Leaving STREAMING for whatever state counts as a stop, a pause or an error included.
  if (old == PW_STREAM_STATE_STREAMING && state != PW_STREAM_STATE_STREAMING) {
    self->ring_.clear();  // silence from the next cycle on
    info("feed stopped");
  } else if (state == PW_STREAM_STATE_STREAMING) {
    info("feed started");
  }
}

void FeedNode::on_process(void* data) {
  auto* self = static_cast<FeedNode*>(data);
  while (pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_)) {
    const spa_data& d = buffer->buffer->datas[0];
    if (d.data != nullptr && d.chunk != nullptr) {
      // The chunk lies in memory the writer shares: each value is read once and checked.
      const std::uint32_t offset = read_once(d.chunk->offset);
      const std::uint32_t size = read_once(d.chunk->size);
      // Testing offset first keeps the subtraction from wrapping, and comparing size with the
      // remainder avoids an overflowing sum. With maxsize 4096 and offset 4000, a size of 96
      // passes and 200 is skipped.
      if (offset <= d.maxsize && size <= d.maxsize - offset) {
        const auto* samples =
            reinterpret_cast<const float*>(static_cast<const std::uint8_t*>(d.data) + offset);
        // The division drops a trailing partial sample: 10 bytes give 2 floats.
        self->ring_.write({samples, size / sizeof(float)}, AudioRing::Clock::now());
      }
    }
    // Skipped buffers go back too, or the stream would run out of buffers to fill.
    pw_stream_queue_buffer(self->stream_, buffer);
  }
}

}  // namespace camera
