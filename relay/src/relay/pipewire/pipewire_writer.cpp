// The camera writer over PipeWire. A "device" is the set of nodes one PipeWire client (one
// daemon) publishes with the device UID as their device-UID property; when several
// clients publish the UID, the device whose node comes first in registry order wins. Its input is
// the node whose direction property says "input", else the last node of the device. The
// writer is an output stream on the process's PipeWire session (session.hpp), linked to that very
// node (by its object serial: every daemon gives its input the same name) and driving its own
// cycles, one per push. The device is looked up in the session's registry: while PipeWire has not
// answered, there is none, and opening says so at once.
//
// Opening does not wait for the session manager to link the writer: pushes before the link are
// dropped frames for LINK_GRACE, and a writer still unlinked after that reports NeverLinked.
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/utils/result.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vantorel/camera_contract.hpp>

#include "relay/pipewire/platform_sink.hpp"
#include "vcam/log/log.hpp"
#include "vcam/pipewire/session.hpp"

namespace vcam {
namespace {

namespace cam = camera_contract;

constexpr auto LINK_GRACE = std::chrono::seconds(2);

// PipeWire's own reason for a failed open, for whoever reads the log; the caller gets the code.
void log_failed_open(const char* what, int error) {
  log::get(log::SINK_PIPEWIRE)->warn("vcam: {}: {}", what, spa_strerror(-std::abs(error)));
}

// A writer stream linked to the device's input, driving its own cycles, on the session's loop.
// Everything the loop's callbacks touch is read and written under the loop's lock.
class PipeWireWriter final : public CameraWriter {
 public:
  static OpenedWriter open(std::string_view uid, std::int32_t width, std::int32_t height);
  PipeWireWriter(const PipeWireWriter&) = delete;
  PipeWireWriter& operator=(const PipeWireWriter&) = delete;
  ~PipeWireWriter() override;

  [[nodiscard]] PushResult push(const std::uint8_t* src, std::size_t stride) override;
  [[nodiscard]] PushResult push_filled(FillPicture fill) override;
  [[nodiscard]] bool fills_in_place() const override { return true; }

 private:
  PipeWireWriter(std::shared_ptr<PipeWireSession> session, std::int32_t width, std::int32_t height)
      : session_(std::move(session)), width_(width), height_(height) {}
  // Takes the next free buffer and has `rows(dst, stride)` write the whole picture into it.
  template <class Rows>
  PushResult write(Rows&& rows);
  static const pw_stream_events EVENTS;

  std::shared_ptr<PipeWireSession> session_;
  pw_stream* stream_ = nullptr;
  spa_hook listener_{};
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  bool linked_ = false;  // has been streaming since it was opened
  std::chrono::steady_clock::time_point opened_at_{};
};

const pw_stream_events PipeWireWriter::EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed =
        [](void* data, pw_stream_state, pw_stream_state state, const char*) {
          auto* writer = static_cast<PipeWireWriter*>(data);
          writer->state_ = state;
          if (state == PW_STREAM_STATE_STREAMING) writer->linked_ = true;
        },
    .param_changed =
        [](void* data, uint32_t id, const spa_pod* param) {
          auto* writer = static_cast<PipeWireWriter*>(data);
          if (id != SPA_PARAM_Format || param == nullptr) return;
          const int stride = writer->width_ * 4;
          std::uint8_t storage[512];
          spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
          const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
              &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
              SPA_POD_CHOICE_RANGE_Int(static_cast<int>(cam::INPUT_BUFFERS),
                                       static_cast<int>(cam::INPUT_BUFFERS_REQUIRED_FOR_STARTUP),
                                       static_cast<int>(cam::INPUT_BUFFERS)),
              SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size,
              SPA_POD_Int(stride * writer->height_), SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride),
              SPA_PARAM_BUFFERS_dataType,
              SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
          pw_stream_update_params(writer->stream_, params, 1);
        },
};

OpenedWriter PipeWireWriter::open(std::string_view uid, std::int32_t width, std::int32_t height) {
  // No PipeWire to ask is no device, as the sink says every time; nothing to log each time.
  auto session = pipewire_session();
  if (!session) return std::unexpected(OpenFailure::NoDevice);
  const PipeWireSession::Lock lock(*session);
  if (session->broken_locked()) return std::unexpected(OpenFailure::NoDevice);
  if (!session->known_locked()) return std::unexpected(OpenFailure::NotYet);
  auto device = session->device_locked(uid);
  if (device.empty()) return std::unexpected(OpenFailure::NoDevice);
  const NodeInfo* input = &device.back();
  for (auto& node : device) {
    if (node.direction == cam::DIRECTION_INPUT) {
      input = &node;
      break;
    }
  }
  const std::string& target = !input->serial.empty() ? input->serial : input->name;
  if (input->id == 0 || target.empty() || width <= 0 || height <= 0) {
    return std::unexpected(OpenFailure::NoInput);
  }

  std::unique_ptr<PipeWireWriter> writer(new PipeWireWriter(session, width, height));
  writer->stream_ =
      pw_stream_new(session->core(), "Vantorel Camera writer",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Playback",
                                      PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_NAME,
                                      "vantorel-desktop-camera-writer", nullptr));
  if (writer->stream_ == nullptr) {
    log_failed_open("could not create the writer", errno);
    return std::unexpected(OpenFailure::NoWriter);
  }
  pw_stream_add_listener(writer->stream_, &writer->listener_, &EVENTS, writer.get());
  spa_video_info_raw raw{};
  raw.format = SPA_VIDEO_FORMAT_BGRA;
  raw.size.width = static_cast<uint32_t>(width);
  raw.size.height = static_cast<uint32_t>(height);
  raw.framerate.num = cam::FRAMES_PER_SECOND;
  raw.framerate.denom = 1;
  std::uint8_t storage[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[1] = {spa_format_video_raw_build(&b, SPA_PARAM_EnumFormat, &raw)};
  const int rc = pw_stream_connect(
      writer->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DRIVER |
                                   PW_STREAM_FLAG_MAP_BUFFERS),
      formats, 1);
  if (rc < 0) {
    log_failed_open("could not connect the writer to PipeWire", -rc);
    return std::unexpected(OpenFailure::NoWriter);
  }
  writer->opened_at_ = std::chrono::steady_clock::now();
  return writer;
}

PipeWireWriter::~PipeWireWriter() {
  if (stream_ == nullptr) return;
  const PipeWireSession::Lock lock(*session_);
  spa_hook_remove(&listener_);
  pw_stream_disconnect(stream_);
  pw_stream_destroy(stream_);
}

PushResult PipeWireWriter::push(const std::uint8_t* src, std::size_t stride) {
  if (src == nullptr) return PushResult::Unlinked;
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  return write([&](std::uint8_t* dst, std::size_t dst_stride) {
    for (std::int32_t r = 0; r < height_; ++r) {
      std::memcpy(dst + static_cast<std::size_t>(r) * dst_stride,
                  src + static_cast<std::size_t>(r) * stride, row);
    }
  });
}

PushResult PipeWireWriter::push_filled(FillPicture fill) {
  return write([&](std::uint8_t* dst, std::size_t dst_stride) { fill(dst, dst_stride); });
}

template <class Rows>
PushResult PipeWireWriter::write(Rows&& rows) {
  const PipeWireSession::Lock lock(*session_);
  if (state_ != PW_STREAM_STATE_STREAMING) {
    const bool failed = state_ == PW_STREAM_STATE_ERROR;
    const bool linking = !linked_ && std::chrono::steady_clock::now() - opened_at_ < LINK_GRACE;
    const bool never_linked = !linked_;
    if (failed) return PushResult::Unlinked;
    if (linking) return PushResult::Dropped;  // not linked yet: this frame is dropped
    // Never linked, or unlinked since (the daemon went away): no buffer will be taken, so the
    // caller closes this writer and opens a new one later.
    return never_linked ? PushResult::NeverLinked : PushResult::Unlinked;
  }
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (buffer == nullptr) {  // every buffer is still with the daemon: drop this frame
    return PushResult::Dropped;
  }
  spa_data& d = buffer->buffer->datas[0];
  const std::size_t row = static_cast<std::size_t>(width_) * 4;
  const std::size_t out_stride = d.chunk != nullptr && d.chunk->stride > 0 ? d.chunk->stride : row;
  const std::size_t dst_stride = std::max(out_stride, row);
  if (d.data == nullptr || d.chunk == nullptr ||
      dst_stride * static_cast<std::size_t>(height_) > d.maxsize) {
    if (d.chunk != nullptr) d.chunk->size = 0;
    pw_stream_queue_buffer(stream_, buffer);
    return PushResult::Unfilled;
  }
  // Filled under the loop's lock: the loop may not take the buffers away meanwhile (a new format,
  // the daemon gone), and the copy or the letterboxing is as short as the copy always was.
  rows(static_cast<std::uint8_t*>(d.data), dst_stride);
  d.chunk->offset = 0;
  d.chunk->stride = static_cast<int32_t>(dst_stride);
  d.chunk->size = static_cast<uint32_t>(dst_stride * static_cast<std::size_t>(height_));
  pw_stream_queue_buffer(stream_, buffer);
  pw_stream_trigger_process(stream_);
  return PushResult::Queued;
}

}  // namespace

OpenedWriter open_pipewire_writer(std::string_view uid, std::int32_t width, std::int32_t height) {
  return PipeWireWriter::open(uid, width, height);
}

}  // namespace vcam
