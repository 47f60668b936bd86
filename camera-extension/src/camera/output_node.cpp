/*
 * Publishes the camera as a PipeWire stream that drives its own graph: a timer on the loop
 * triggers each cycle, and on_process then fills one buffer with the newest picture, or with the
 * placeholder when none is fresh. Streaming starts that timer and leaving it stops it, while an
 * arriving picture can bring the next tick forward. The format a client settles on sets the buffer
 * size and decides how write lays out the pixels. A registry listener keeps the set of links
 * leaving this node and suspends the node when the last one goes. The schedule, the slots and the
 * timer flag have no lock, so all of this must stay on the loop's thread.
 */
#include "camera/output_node.hpp"

#include <libyuv/convert.h>
#include <spa/node/command.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "camera/stream_params.hpp"

namespace camera {
namespace {

using namespace camera_contract;

// The output's clients choose within this.
constexpr BufferCount OUTPUT_BUFFERS{4, 2, 16};

}  // namespace

const pw_stream_events OutputNode::EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed = on_state,
    .param_changed = on_param,
    .add_buffer = on_add_buffer,
    .remove_buffer = on_remove_buffer,
    .process = on_process,
};

OutputNode::OutputNode(pw_core* core, pw_loop* loop, const Placeholder& placeholder,
                       const NewestPicture& newest)
    : loop_(loop), placeholder_(placeholder), newest_(newest) {
  const std::string uid(DEVICE_UID);
  // The temporary strings live until this whole statement ends, which is enough because PipeWire
  // copies the property values. The closing nullptr ends the variable argument list.
  stream_ = pw_stream_new(
      core, std::string(OUTPUT_STREAM_NAME).c_str(),
      pw_properties_new(
          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_ROLE,
          "Camera", PW_KEY_NODE_NAME, OUTPUT_NODE_NAME, PW_KEY_NODE_DESCRIPTION,
          std::string(DEVICE_NAME).c_str(), PW_KEY_NODE_NICK, std::string(DEVICE_NAME).c_str(),
          PW_KEY_DEVICE_VENDOR_NAME, std::string(MANUFACTURER).c_str(), PW_KEY_DEVICE_PRODUCT_NAME,
          std::string(DEVICE_MODEL).c_str(), PW_KEY_PRIORITY_SESSION, SESSION_PRIORITY,
          PROP_DEVICE_UID, uid.c_str(), PROP_STREAM_ID, std::string(OUTPUT_STREAM_ID).c_str(),
          PROP_STREAM_DIRECTION, DIRECTION_OUTPUT, nullptr));
  if (stream_ == nullptr) {
    throw std::runtime_error(std::string("addStream failed: could not create the output node: ") +
                             std::strerror(errno));
  }
  pw_stream_add_listener(stream_, &listener_, &EVENTS, this);

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  // BGRA stands first because PipeWire takes the order of the offered formats as the order of
  // preference. Both pods lie in `storage`, which must last until pw_stream_connect returns.
  const spa_pod* formats[2] = {video_format(&b, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_BGRA),
                               video_format(&b, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_I420)};
  // DRIVER lets this node start graph cycles itself, which tick relies on; MAP_BUFFERS makes
  // PipeWire map the memory that on_process reaches through `d.data`.
  int rc = pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), formats, 2);
  if (rc < 0) {
    throw std::runtime_error(std::string("addStream failed: could not publish the output node: ") +
                             spa_strerror(rc));
  }

  timer_ = pw_loop_add_timer(loop_, on_tick, this);

  static const pw_registry_events REGISTRY_EVENTS{.version = PW_VERSION_REGISTRY_EVENTS,
                                                  .global = on_global,
                                                  .global_remove = on_global_remove};
  registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry_ != nullptr) {
    pw_registry_add_listener(registry_, &registry_listener_, &REGISTRY_EVENTS, this);
  }
}

OutputNode::~OutputNode() {
  if (timer_ != nullptr) pw_loop_destroy_source(loop_, timer_);
  if (node_ != nullptr) pw_proxy_destroy(node_);
  if (registry_ != nullptr) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (stream_ != nullptr) pw_stream_destroy(stream_);
}

// Link properties carry node ids as decimal text, so this node's id is turned into text to
// compare: node 42 matches "42". Links that leave other nodes are ignored.
void OutputNode::on_global(void* data, uint32_t id, uint32_t, const char* type, uint32_t,
                           const spa_dict* props) {
  auto* self = static_cast<OutputNode*>(data);
  if (props == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Link) != 0) return;
  const char* output = spa_dict_lookup(props, PW_KEY_LINK_OUTPUT_NODE);
  const std::uint32_t node = pw_stream_get_node_id(self->stream_);
  if (output != nullptr && node != SPA_ID_INVALID && std::to_string(node) == output) {
    self->links_.insert(id);
  }
}

// Removals of every kind of object arrive here; erase returns 1 only for a link on_global
// recorded. With links 50 and 51, losing 50 changes nothing more, and losing 51 then suspends the
// node.
void OutputNode::on_global_remove(void* data, uint32_t id) {
  auto* self = static_cast<OutputNode*>(data);
  if (self->links_.erase(id) == 1 && self->links_.empty()) self->suspend();
}

// Suspending makes PipeWire drop the negotiated format and buffers, so the next client can
// negotiate afresh. The node's proxy is bound at the first call and kept for later ones.
void OutputNode::suspend() {
  const std::uint32_t node = pw_stream_get_node_id(stream_);
  if (node == SPA_ID_INVALID) return;
  if (node_ == nullptr) {
    node_ = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, node, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
    if (node_ == nullptr) return;
  }
  const spa_command command = SPA_NODE_COMMAND_INIT(SPA_NODE_COMMAND_Suspend);
  pw_node_send_command(reinterpret_cast<pw_node*>(node_), &command);
}

// The guard keeps a repeated start from resetting a schedule that is already running.
void OutputNode::start() {
  if (timer_running_) return;
  schedule_.start(TickSchedule::Clock::now());
  timer_running_ = true;
  arm_timer();
  info("source started");
}

void OutputNode::stop() {
  // An all-zero time disarms a loop timer.
  timespec off{0, 0};
  if (timer_running_) pw_loop_update_timer(loop_, timer_, &off, &off, false);
  timer_running_ = false;
  info("source stopped");
}

void OutputNode::arm_timer() {
  // The loop's timers run on the monotonic clock, as steady_clock does.
  const auto at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(schedule_.deadline().time_since_epoch())
          .count();
  // The deadline is split into whole seconds and the rest: 5,033,333,333 ns becomes 5 s and
  // 33,333,333 ns.
  timespec value{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm it
  timespec once{0, 0};
  // The time is absolute and there is no interval, so the timer fires once and each tick has to
  // arm it again.
  pw_loop_update_timer(loop_, timer_, &value, &once, true);
}

void OutputNode::tick() {
  pw_stream_trigger_process(stream_);
  // The schedule must learn of the tick before arm_timer reads the next deadline from it.
  schedule_.ticked(TickSchedule::Clock::now());
  arm_timer();
}

// When the schedule asks for a tick at once, tick also replaces the pending expiry with the new
// deadline, so the old one does not fire as well.
void OutputNode::picture_arrived() {
  if (!timer_running_) return;
  if (schedule_.picture(TickSchedule::Clock::now())) {
    tick();
  } else {
    arm_timer();  // the deadline may have moved forward
  }
}

void OutputNode::on_state(void* data, pw_stream_state old, pw_stream_state state, const char*) {
  auto* self = static_cast<OutputNode*>(data);
  if (state == PW_STREAM_STATE_STREAMING) {
    self->start();
  } else if (old == PW_STREAM_STATE_STREAMING) {
    self->stop();
  }
}

// A null param means the format was cleared, and there are no buffers to size then.
void OutputNode::on_param(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<OutputNode*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  self->format_ = negotiated_format(param);
  if (self->format_ == SPA_VIDEO_FORMAT_I420) {
    set_buffer_params(self->stream_, OUTPUT_BUFFERS, I420_SIZE, W);
  } else {
    set_buffer_params(self->stream_, OUTPUT_BUFFERS, BGRA_STRIDE * H, BGRA_STRIDE);
  }
}

void OutputNode::on_tick(void* data, uint64_t) {
  auto* self = static_cast<OutputNode*>(data);
  // Ticking after stop would arm the timer again through tick.
  if (!self->timer_running_) return;
  self->tick();
}

void OutputNode::on_add_buffer(void* data, pw_buffer* buffer) {
  // Starting as NOTHING, which matches no picture and not the placeholder, forces a write at the
  // buffer's first use.
  static_cast<OutputNode*>(data)->slots_.push_back({buffer, NewestPicture::NOTHING});
}

void OutputNode::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto& slots = static_cast<OutputNode*>(data)->slots_;
  // The record must go with the buffer: a later buffer at the same address would otherwise seem to
  // hold this one's picture.
  std::erase_if(slots, [buffer](const Slot& slot) { return slot.buffer == buffer; });
}

// Writes one picture in the negotiated format and describes it in the chunk. Returns false, with
// an empty chunk, when the buffer is too small.
bool OutputNode::write(const std::uint8_t* picture, std::uint32_t stride, bool placeholder,
                       spa_data& d) {
  auto* out = static_cast<std::uint8_t*>(d.data);
  if (format_ == SPA_VIDEO_FORMAT_I420 && d.maxsize >= I420_SIZE) {
    // The three planes lie back to back, the chroma ones at half width and half height. At 1280 by
    // 720, u starts at byte 921,600 and v at 1,152,000.
    std::uint8_t* y = out;
    std::uint8_t* u = y + W * H;
    std::uint8_t* v = u + (W / 2) * (H / 2);
    if (placeholder) {
      // The placeholder is converted once and copied from then on. libyuv's ARGB names a
      // little-endian word, which is B, G, R, A in memory.
      if (placeholder_i420_.empty()) {
        placeholder_i420_.resize(I420_SIZE);
        std::uint8_t* py = placeholder_i420_.data();
        libyuv::ARGBToI420(picture, static_cast<int>(stride), py, W, py + W * H, W / 2,
                           py + W * H + (W / 2) * (H / 2), W / 2, W, H);
      }
      std::memcpy(out, placeholder_i420_.data(), I420_SIZE);
    } else {
      libyuv::ARGBToI420(picture, static_cast<int>(stride), y, W, u, W / 2, v, W / 2, W, H);
    }
    d.chunk->offset = 0;
    d.chunk->stride = W;
    d.chunk->size = I420_SIZE;
    return true;
  }
  if (d.maxsize >= BGRA_STRIDE * H) {
    if (stride == BGRA_STRIDE) {
      std::memcpy(out, picture, BGRA_STRIDE * H);
    } else {
      // Rows with padding are packed: at a source stride of 5,376 and rows of 5,120 bytes, the
      // last 256 of each are skipped.
      for (std::uint32_t row = 0; row < H; ++row) {
        std::memcpy(out + std::size_t{row} * BGRA_STRIDE, picture + std::size_t{row} * stride,
                    BGRA_STRIDE);
      }
    }
    d.chunk->offset = 0;
    d.chunk->stride = BGRA_STRIDE;
    d.chunk->size = BGRA_STRIDE * H;
    return true;
  }
  d.chunk->size = 0;
  return false;
}

void OutputNode::on_process(void* data) {
  auto* self = static_cast<OutputNode*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
  if (buffer == nullptr) return;  // every buffer is with the consumers: skip this tick
  spa_buffer* sb = buffer->buffer;
  spa_data& d = sb->datas[0];
  if (d.data == nullptr) {
    // A dequeued buffer has to be queued again even when unusable, or the stream would have one
    // fewer to work with.
    pw_stream_queue_buffer(self->stream_, buffer);
    return;
  }

  const auto picture = self->newest_.fresh(NewestPicture::Clock::now());
  // Picture ids start at 2, so they never equal PLACEHOLDER. If picture 7 stays the newest, each
  // buffer is filled with it once and then sent again without copying; the placeholder works the
  // same way.
  const std::uint64_t wanted = picture ? picture->id : NewestPicture::PLACEHOLDER;
  auto slot = std::find_if(self->slots_.begin(), self->slots_.end(),
                           [buffer](const Slot& s) { return s.buffer == buffer; });
  // A buffer the clients handed back still holds what was last written into it.
  if (slot == self->slots_.end() || slot->holds != wanted) {
    const bool written = picture
                             ? self->write(picture->data, picture->stride, false, d)
                             : self->write(self->placeholder_.bgra.data(), BGRA_STRIDE, true, d);
    // A failed write is recorded as NOTHING so that the next use of this buffer tries again.
    if (slot != self->slots_.end()) slot->holds = written ? wanted : NewestPicture::NOTHING;
  }
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->seq = self->sequence_;
    // The time is taken at sending, so it advances even when the same picture is repeated.
    header->pts = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
    header->dts_offset = 0;
  }
  // Ticks that returned early above do not count, so they leave no gap in the sequence.
  ++self->sequence_;
  pw_stream_queue_buffer(self->stream_, buffer);
}

}  // namespace camera
