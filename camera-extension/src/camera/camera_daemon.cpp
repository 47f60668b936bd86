#include "camera/camera_daemon.hpp"

#include <libyuv/convert.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/camera_contract.hpp>

namespace camera {
namespace {

using namespace camera_contract;

constexpr std::uint32_t W = OUTPUT_WIDTH;
constexpr std::uint32_t H = OUTPUT_HEIGHT;
constexpr std::uint32_t BGRA_STRIDE = W * 4;
constexpr std::uint32_t I420_SIZE = W * H * 3 / 2;

// A value in memory another process writes, read exactly once (a plain read may be repeated).
template <class T>
T read_once(const T& shared) {
  return __atomic_load_n(&shared, __ATOMIC_RELAXED);
}

void info(const char* line) {
  std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
}

const spa_pod* video_format(spa_pod_builder* b, uint32_t id, spa_video_format format) {
  spa_video_info_raw raw{};
  raw.format = format;
  raw.size.width = W;
  raw.size.height = H;
  raw.framerate.num = FRAMES_PER_SECOND;  // the inverse of FRAME_DURATION
  raw.framerate.denom = 1;
  return spa_format_video_raw_build(b, id, &raw);
}

// `buffers` is the count PipeWire may pick from: (preferred, least, most).
struct BufferCount {
  int preferred, least, most;
};
// The output's clients choose within this; the input offers exactly the contract's buffers.
constexpr BufferCount OUTPUT_BUFFERS{4, 2, 16};
constexpr BufferCount INPUT_BUFFER_COUNT{static_cast<int>(INPUT_BUFFERS),
                                         static_cast<int>(INPUT_BUFFERS_REQUIRED_FOR_STARTUP),
                                         static_cast<int>(INPUT_BUFFERS)};

void set_buffer_params(pw_stream* stream, BufferCount count, std::uint32_t size,
                       std::uint32_t stride) {
  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
      SPA_POD_CHOICE_RANGE_Int(count.preferred, count.least, count.most), SPA_PARAM_BUFFERS_blocks,
      SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size), SPA_PARAM_BUFFERS_stride,
      SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
      SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header))));
  pw_stream_update_params(stream, params, 2);
}

std::uint32_t negotiated_format(const spa_pod* param) {
  std::uint32_t media_type = 0, media_subtype = 0;
  if (param == nullptr || spa_format_parse(param, &media_type, &media_subtype) < 0) return 0;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return 0;
  spa_video_info_raw raw{};
  if (spa_format_video_raw_parse(param, &raw) < 0) return 0;
  return raw.format;
}

}  // namespace

CameraDaemon::CameraDaemon(pw_loop* loop, Placeholder placeholder) : loop_(loop) {
  pictures_.placeholder = std::move(placeholder);
  // Reaching PipeWire is what adding the device is here; publishing a node is adding a stream.
  context_ = pw_context_new(loop, nullptr, 0);
  if (context_ == nullptr) {
    throw std::runtime_error(
        std::string("addDevice failed: could not create a PipeWire context: ") +
        std::strerror(errno));
  }
  try {
    connect();
    reconnect_ = pw_loop_add_timer(loop_, on_reconnect, this);
    if (reconnect_ == nullptr) {
      throw std::runtime_error(std::string("addDevice failed: could not create a timer: ") +
                               std::strerror(errno));
    }
  } catch (...) {
    // Nothing may outlive the loop it was made on: the caller destroys the loop next.
    release();
    throw;
  }
}

void CameraDaemon::connect() {
  core_ = pw_context_connect(context_, nullptr, 0);
  if (core_ == nullptr) {
    throw std::runtime_error(std::string("addDevice failed: could not connect to PipeWire: ") +
                             std::strerror(errno));
  }
  static const pw_core_events CORE_EVENTS = [] {
    pw_core_events e{};
    e.version = PW_VERSION_CORE_EVENTS;
    e.error = on_core_error;
    return e;
  }();
  pw_core_add_listener(core_, &core_listener_, &CORE_EVENTS, this);
  source_ = std::make_unique<SourceStream>(core_, loop_, pictures_);
  sink_ = std::make_unique<SinkStream>(core_, pictures_, *source_);
}

void CameraDaemon::disconnect() {
  sink_.reset();
  pictures_.latest = nullptr;  // it lay in the input's buffers
  source_.reset();
  if (core_ != nullptr) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
  }
  core_ = nullptr;
}

void CameraDaemon::release() {
  disconnect();
  if (reconnect_ != nullptr) pw_loop_destroy_source(loop_, reconnect_);
  reconnect_ = nullptr;
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
}

CameraDaemon::~CameraDaemon() {
  release();
}

void CameraDaemon::reconnect_in(std::chrono::milliseconds delay) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  timespec value{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec once{0, 0};
  pw_loop_update_timer(loop_, reconnect_, &value, &once, false);
}

void CameraDaemon::on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<CameraDaemon*>(data);
  // Only a lost connection is the core's end; other errors belong to one object.
  if (id != PW_ID_CORE || res != -EPIPE || self->reconnect_ == nullptr) return;
  std::fprintf(stderr, "io.vantorel.desktop.camera: lost PipeWire (%s); connecting again\n",
               message != nullptr ? message : spa_strerror(res));
  // Not from inside the core's own callback: the streams and the core go on the next turn.
  self->reconnect_in(std::chrono::milliseconds(1));
}

void CameraDaemon::on_reconnect(void* data, uint64_t) {
  auto* self = static_cast<CameraDaemon*>(data);
  self->disconnect();
  try {
    self->connect();
    std::fprintf(stderr, "io.vantorel.desktop.camera: connected to PipeWire again\n");
  } catch (const std::exception&) {
    self->disconnect();
    self->reconnect_in(RECONNECT_EVERY);
  }
}

const pw_stream_events SourceStream::EVENTS = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state;
  e.param_changed = on_param;
  e.add_buffer = on_add_buffer;
  e.remove_buffer = on_remove_buffer;
  e.process = on_process;
  return e;
}();

SourceStream::SourceStream(pw_core* core, pw_loop* loop, const Pictures& pictures)
    : loop_(loop), pictures_(pictures) {
  const std::string uid(DEVICE_UID);
  stream_ = pw_stream_new(
      core, std::string(OUTPUT_STREAM_NAME).c_str(),
      pw_properties_new(
          PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_ROLE,
          "Camera", PW_KEY_NODE_NAME, OUTPUT_NODE_NAME, PW_KEY_NODE_DESCRIPTION,
          std::string(DEVICE_NAME).c_str(), PW_KEY_NODE_NICK, std::string(DEVICE_NAME).c_str(),
          PW_KEY_DEVICE_VENDOR_NAME, std::string(MANUFACTURER).c_str(), PW_KEY_DEVICE_PRODUCT_NAME,
          std::string(DEVICE_MODEL).c_str(), PW_KEY_PRIORITY_SESSION, "100", PROP_DEVICE_UID,
          uid.c_str(), PROP_STREAM_ID, std::string(OUTPUT_STREAM_ID).c_str(), PROP_STREAM_DIRECTION,
          DIRECTION_OUTPUT, nullptr));
  if (stream_ == nullptr) {
    throw std::runtime_error(std::string("addStream failed: could not create the output node: ") +
                             std::strerror(errno));
  }
  pw_stream_add_listener(stream_, &listener_, &EVENTS, this);

  std::uint8_t storage[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[2] = {video_format(&b, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_BGRA),
                               video_format(&b, SPA_PARAM_EnumFormat, SPA_VIDEO_FORMAT_I420)};
  int rc = pw_stream_connect(
      stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), formats, 2);
  if (rc < 0) {
    throw std::runtime_error(std::string("addStream failed: could not publish the output node: ") +
                             spa_strerror(rc));
  }

  timer_ = pw_loop_add_timer(loop_, on_tick, this);
}

SourceStream::~SourceStream() {
  if (timer_ != nullptr) pw_loop_destroy_source(loop_, timer_);
  if (stream_ != nullptr) pw_stream_destroy(stream_);
}

void SourceStream::start() {
  if (timer_running_) return;
  schedule_.start(TickSchedule::Clock::now());
  timer_running_ = true;
  arm_timer();
  info("source started");
}

void SourceStream::stop() {
  timespec off{0, 0};
  if (timer_running_) pw_loop_update_timer(loop_, timer_, &off, &off, false);
  timer_running_ = false;
  info("source stopped");
}

void SourceStream::arm_timer() {
  // The loop's timers run on the monotonic clock, as steady_clock does.
  const auto at =
      std::chrono::duration_cast<std::chrono::nanoseconds>(schedule_.deadline().time_since_epoch())
          .count();
  timespec value{static_cast<time_t>(at / 1'000'000'000), static_cast<long>(at % 1'000'000'000)};
  if (value.tv_sec == 0 && value.tv_nsec == 0) value.tv_nsec = 1;  // zero would disarm it
  timespec once{0, 0};
  pw_loop_update_timer(loop_, timer_, &value, &once, true);
}

void SourceStream::tick() {
  pw_stream_trigger_process(stream_);
  schedule_.ticked(TickSchedule::Clock::now());
  arm_timer();
}

void SourceStream::picture_arrived() {
  if (!timer_running_) return;
  if (schedule_.picture(TickSchedule::Clock::now())) {
    tick();
  } else {
    arm_timer();  // the deadline may have moved forward
  }
}

void SourceStream::on_state(void* data, pw_stream_state old, pw_stream_state state, const char*) {
  auto* self = static_cast<SourceStream*>(data);
  if (state == PW_STREAM_STATE_STREAMING) {
    self->start();
  } else if (old == PW_STREAM_STATE_STREAMING) {
    self->stop();
  }
}

void SourceStream::on_param(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<SourceStream*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  self->format_ = negotiated_format(param);
  if (self->format_ == SPA_VIDEO_FORMAT_I420) {
    set_buffer_params(self->stream_, OUTPUT_BUFFERS, I420_SIZE, W);
  } else {
    set_buffer_params(self->stream_, OUTPUT_BUFFERS, BGRA_STRIDE * H, BGRA_STRIDE);
  }
}

void SourceStream::on_tick(void* data, uint64_t) {
  auto* self = static_cast<SourceStream*>(data);
  if (!self->timer_running_) return;
  self->tick();
}

void SourceStream::on_add_buffer(void* data, pw_buffer* buffer) {
  static_cast<SourceStream*>(data)->slots_.push_back({buffer, Pictures::NOTHING});
}

void SourceStream::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto& slots = static_cast<SourceStream*>(data)->slots_;
  std::erase_if(slots, [buffer](const Slot& slot) { return slot.buffer == buffer; });
}

bool SourceStream::write(const std::uint8_t* picture, std::uint32_t stride, bool placeholder,
                         spa_data& d) {
  auto* out = static_cast<std::uint8_t*>(d.data);
  if (format_ == SPA_VIDEO_FORMAT_I420 && d.maxsize >= I420_SIZE) {
    std::uint8_t* y = out;
    std::uint8_t* u = y + W * H;
    std::uint8_t* v = u + (W / 2) * (H / 2);
    if (placeholder) {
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

void SourceStream::on_process(void* data) {
  auto* self = static_cast<SourceStream*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(self->stream_);
  if (buffer == nullptr) return;  // every buffer is with the consumers: skip this tick
  spa_buffer* sb = buffer->buffer;
  spa_data& d = sb->datas[0];
  if (d.data == nullptr) {
    pw_stream_queue_buffer(self->stream_, buffer);
    return;
  }

  const Pictures& pictures = self->pictures_;
  const bool fresh = pictures.latest != nullptr &&
                     std::chrono::system_clock::now() - pictures.latest_at < STALE_AFTER;
  const std::uint64_t wanted = fresh ? pictures.latest_id : Pictures::PLACEHOLDER;
  auto slot = std::find_if(self->slots_.begin(), self->slots_.end(),
                           [buffer](const Slot& s) { return s.buffer == buffer; });
  // A buffer the clients handed back still holds what was last written into it.
  if (slot == self->slots_.end() || slot->holds != wanted) {
    const bool written = fresh
                             ? self->write(pictures.latest, pictures.latest_stride, false, d)
                             : self->write(pictures.placeholder.bgra.data(), BGRA_STRIDE, true, d);
    if (slot != self->slots_.end()) slot->holds = written ? wanted : Pictures::NOTHING;
  }
  if (auto* header = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(sb, SPA_META_Header, sizeof(spa_meta_header)))) {
    header->flags = 0;
    header->offset = 0;
    header->seq = self->sequence_;
    header->pts = static_cast<int64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                           std::chrono::steady_clock::now().time_since_epoch())
                                           .count());
    header->dts_offset = 0;
  }
  ++self->sequence_;
  pw_stream_queue_buffer(self->stream_, buffer);
}

const pw_stream_events SinkStream::EVENTS = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = on_state;
  e.param_changed = on_param;
  e.add_buffer = on_add_buffer;
  e.remove_buffer = on_remove_buffer;
  e.process = on_process;
  return e;
}();

SinkStream::SinkStream(pw_core* core, Pictures& pictures, SourceStream& source)
    : pictures_(pictures), source_(source) {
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

SinkStream::~SinkStream() {
  if (stream_ != nullptr) pw_stream_destroy(stream_);
}

void SinkStream::on_state(void* data, pw_stream_state old, pw_stream_state state, const char*) {
  auto* self = static_cast<SinkStream*>(data);
  if (state == PW_STREAM_STATE_STREAMING) {
    info("sink started");
  } else if (old == PW_STREAM_STATE_STREAMING) {
    self->forget_picture();  // the placeholder from the next tick on
    info("sink stopped");
  }
}

void SinkStream::forget_picture() {
  pictures_.latest = nullptr;
  if (held_ != nullptr) pw_stream_queue_buffer(stream_, held_);
  held_ = nullptr;
}

void SinkStream::on_add_buffer(void* data, pw_buffer*) {
  ++static_cast<SinkStream*>(data)->buffers_;
}

void SinkStream::on_remove_buffer(void* data, pw_buffer* buffer) {
  auto* self = static_cast<SinkStream*>(data);
  --self->buffers_;
  if (buffer == self->held_) {
    self->held_ = nullptr;
    self->pictures_.latest = nullptr;
  }
}

void SinkStream::on_param(void* data, uint32_t id, const spa_pod* param) {
  auto* self = static_cast<SinkStream*>(data);
  if (id != SPA_PARAM_Format || param == nullptr) return;
  set_buffer_params(self->stream_, INPUT_BUFFER_COUNT, BGRA_STRIDE * H, BGRA_STRIDE);
}

void SinkStream::on_process(void* data) {
  auto* self = static_cast<SinkStream*>(data);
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
    self->pictures_.latest = src;
    self->pictures_.latest_stride = stride;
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
    self->pictures_.latest = self->copy_.data();
    self->pictures_.latest_stride = BGRA_STRIDE;
  }
  self->pictures_.latest_id = self->next_id_++;
  self->pictures_.latest_at = std::chrono::system_clock::now();
  self->source_.picture_arrived();
}

}  // namespace camera
