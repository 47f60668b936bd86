// The camera writer over PipeWire. A "device" is the set of nodes one PipeWire client (one
// daemon) publishes with the device UID as their device-UID property; when several
// clients publish the UID, the device whose node comes first in registry order wins. Its input is
// the node whose direction property says "input", else the last node of the device. The
// writer is an output stream linked to that very node (by its object serial: every daemon gives its
// input the same name) and driving its own cycles, one per push. A search of the graph that gets no
// answer within SCAN_DEADLINE finds nothing.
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
#include <mutex>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vantorel/own_pipewire_connect.hpp>
#include <vector>

#include "vcam/log/log.hpp"
#include "vcam/sink/pipewire/graph.hpp"
#include "vcam/sink/pipewire/platform_sink.hpp"

namespace vcam {
namespace {

namespace cam = camera_contract;

std::once_flag pw_started;

constexpr auto LINK_GRACE = std::chrono::seconds(2);
// How long a search of the graph may take: a PipeWire that accepts the connection and never
// answers must not hold whoever searches (the sink, under its lock) for ever.
constexpr auto SCAN_DEADLINE = std::chrono::seconds(3);

// PipeWire's own reason for a failed open, for whoever reads the log; the caller gets the code.
void log_failed_open(const char* what, int error) {
  log::get(log::SINK_PIPEWIRE)->warn("vcam: {}: {}", what, spa_strerror(-std::abs(error)));
}

// A node bound to read its full properties (a registry global carries only a few well-known keys).
struct BoundNode {
  pw_proxy* proxy = nullptr;
  spa_hook listener{};
  NodeInfo* info = nullptr;
};

struct Scan {
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  pw_registry* registry = nullptr;
  std::vector<std::unique_ptr<NodeInfo>> nodes;
  std::vector<std::unique_ptr<BoundNode>> bound;
  int sync = 0;
  bool settled = false;
  bool failed = false;
  bool timed_out = false;
};

const pw_node_events NODE_EVENTS{
    .version = PW_VERSION_NODE_EVENTS,
    .info =
        [](void* data, const pw_node_info* info) {
          auto* node = static_cast<BoundNode*>(data);
          if (info == nullptr || info->props == nullptr) return;
          auto get = [&](const char* key) {
            const char* v = spa_dict_lookup(info->props, key);
            return std::string(v != nullptr ? v : "");
          };
          node->info->uid = get(cam::PROP_DEVICE_UID);
          node->info->direction = get(cam::PROP_STREAM_DIRECTION);
          node->info->name = get(PW_KEY_NODE_NAME);
          node->info->client = get(PW_KEY_CLIENT_ID);
          node->info->serial = get(PW_KEY_OBJECT_SERIAL);
        },
};

// A writer stream linked to the device's input, driving its own cycles on a thread loop of its
// own. Everything the loop's callbacks touch is read and written under the loop's lock.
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
  PipeWireWriter(std::int32_t width, std::int32_t height) : width_(width), height_(height) {}
  // Takes the next free buffer and has `rows(dst, stride)` write the whole picture into it.
  template <class Rows>
  PushResult write(Rows&& rows);
  static const pw_stream_events EVENTS;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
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
  auto device = find_device(uid);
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

  std::unique_ptr<PipeWireWriter> writer(new PipeWireWriter(width, height));
  writer->loop_ = pw_thread_loop_new("vantorel-camera-writer", nullptr);
  writer->context_ = writer->loop_ != nullptr
                         ? pw_context_new(pw_thread_loop_get_loop(writer->loop_), nullptr, 0)
                         : nullptr;
  if (writer->context_ == nullptr || pw_thread_loop_start(writer->loop_) != 0) {
    log_failed_open("could not start the writer's PipeWire loop", errno);
    return std::unexpected(OpenFailure::NoWriter);
  }
  pw_thread_loop_lock(writer->loop_);
  std::string why;
  writer->core_ = own_pipewire::connect(writer->context_, &why);
  if (writer->core_ == nullptr) {
    pw_thread_loop_unlock(writer->loop_);
    log::get(log::SINK_PIPEWIRE)->warn("vcam: could not connect the writer to PipeWire: {}", why);
    return std::unexpected(OpenFailure::NoWriter);
  }
  int error = 0;
  {
    writer->stream_ = pw_stream_new(
        writer->core_, "Vantorel Camera writer",
        pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Playback",
                          PW_KEY_TARGET_OBJECT, target.c_str(), PW_KEY_NODE_NAME,
                          "vantorel-desktop-camera-writer", nullptr));
    if (writer->stream_ == nullptr) error = errno;
  }
  int rc = -1;
  if (writer->stream_ != nullptr) {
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
    rc = pw_stream_connect(
        writer->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
        static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_DRIVER |
                                     PW_STREAM_FLAG_MAP_BUFFERS),
        formats, 1);
  }
  if (rc < 0) {
    pw_thread_loop_unlock(writer->loop_);
    log_failed_open("could not connect the writer to PipeWire", error != 0 ? error : -rc);
    return std::unexpected(OpenFailure::NoWriter);
  }
  writer->opened_at_ = std::chrono::steady_clock::now();
  pw_thread_loop_unlock(writer->loop_);
  return writer;
}

PipeWireWriter::~PipeWireWriter() {
  if (loop_ != nullptr && stream_ != nullptr) {
    pw_thread_loop_lock(loop_);
    pw_stream_disconnect(stream_);
    pw_thread_loop_unlock(loop_);
  }
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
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
  pw_thread_loop_lock(loop_);
  if (state_ != PW_STREAM_STATE_STREAMING) {
    const bool failed = state_ == PW_STREAM_STATE_ERROR;
    const bool linking = !linked_ && std::chrono::steady_clock::now() - opened_at_ < LINK_GRACE;
    const bool never_linked = !linked_;
    pw_thread_loop_unlock(loop_);
    if (failed) return PushResult::Unlinked;
    if (linking) return PushResult::Dropped;  // not linked yet: this frame is dropped
    // Never linked, or unlinked since (the daemon went away): no buffer will be taken, so the
    // caller closes this writer and opens a new one later.
    return never_linked ? PushResult::NeverLinked : PushResult::Unlinked;
  }
  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (buffer == nullptr) {  // every buffer is still with the daemon: drop this frame
    pw_thread_loop_unlock(loop_);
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
    pw_thread_loop_unlock(loop_);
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
  pw_thread_loop_unlock(loop_);
  return PushResult::Queued;
}

}  // namespace

void start_pipewire() {
  std::call_once(pw_started, [] { pw_init(nullptr, nullptr); });
}

std::vector<NodeInfo> list_nodes() {
  start_pipewire();
  Scan scan;
  scan.loop = pw_main_loop_new(nullptr);
  if (scan.loop == nullptr) return {};
  pw_context* context = pw_context_new(pw_main_loop_get_loop(scan.loop), nullptr, 0);
  scan.core = context != nullptr ? own_pipewire::connect(context) : nullptr;
  if (scan.core != nullptr) {
    scan.registry = pw_core_get_registry(scan.core, PW_VERSION_REGISTRY, 0);
    spa_hook registry_listener{}, core_listener{};
    static const pw_registry_events registry_events{
        .version = PW_VERSION_REGISTRY_EVENTS,
        .global =
            [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict*) {
              if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
              auto* s = static_cast<Scan*>(data);
              s->nodes.push_back(std::make_unique<NodeInfo>());
              s->nodes.back()->id = id;
              auto bound = std::make_unique<BoundNode>();
              bound->info = s->nodes.back().get();
              bound->proxy = static_cast<pw_proxy*>(
                  pw_registry_bind(s->registry, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
              if (bound->proxy != nullptr) {
                pw_proxy_add_object_listener(bound->proxy, &bound->listener, &NODE_EVENTS,
                                             bound.get());
              }
              s->bound.push_back(std::move(bound));
            },
    };
    static const pw_core_events core_events{
        .version = PW_VERSION_CORE_EVENTS,
        .done =
            [](void* data, uint32_t id, int seq) {
              auto* s = static_cast<Scan*>(data);
              if (id != PW_ID_CORE || seq != s->sync) return;
              if (!s->settled) {  // every global is known and bound: one more round for their info
                s->settled = true;
                s->sync = pw_core_sync(s->core, PW_ID_CORE, s->sync);
              } else {
                pw_main_loop_quit(s->loop);
              }
            },
        .error =
            [](void* data, uint32_t id, int, int, const char*) {
              auto* s = static_cast<Scan*>(data);
              if (id == PW_ID_CORE) {
                s->failed = true;
                pw_main_loop_quit(s->loop);
              }
            },
    };
    pw_registry_add_listener(scan.registry, &registry_listener, &registry_events, &scan);
    pw_core_add_listener(scan.core, &core_listener, &core_events, &scan);
    scan.sync = pw_core_sync(scan.core, PW_ID_CORE, 0);
    pw_loop* loop = pw_main_loop_get_loop(scan.loop);
    spa_source* deadline = pw_loop_add_timer(
        loop,
        [](void* data, uint64_t) {
          auto* s = static_cast<Scan*>(data);
          s->failed = s->timed_out = true;
          pw_main_loop_quit(s->loop);
        },
        &scan);
    timespec after{std::chrono::duration_cast<std::chrono::seconds>(SCAN_DEADLINE).count(), 0};
    if (deadline != nullptr) pw_loop_update_timer(loop, deadline, &after, nullptr, false);
    pw_main_loop_run(scan.loop);
    if (deadline != nullptr) pw_loop_destroy_source(loop, deadline);
    if (scan.timed_out) {
      log::get(log::SINK_PIPEWIRE)
          ->warn("vcam: PipeWire did not answer within {} s",
                 std::chrono::duration_cast<std::chrono::seconds>(SCAN_DEADLINE).count());
    }
    for (auto& bound : scan.bound) {
      if (bound->proxy != nullptr) {
        spa_hook_remove(&bound->listener);
        pw_proxy_destroy(bound->proxy);
      }
    }
    spa_hook_remove(&registry_listener);
    spa_hook_remove(&core_listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(scan.registry));
    pw_core_disconnect(scan.core);
  }
  if (context != nullptr) pw_context_destroy(context);
  pw_main_loop_destroy(scan.loop);
  if (scan.failed) return {};
  std::vector<NodeInfo> nodes;
  for (auto& n : scan.nodes) nodes.push_back(*n);
  return nodes;
}

std::vector<NodeInfo> find_device(std::string_view uid) {
  std::vector<NodeInfo> device;
  for (auto& node : list_nodes()) {
    if (node.uid != uid) continue;
    if (!device.empty() && node.client != device.front().client) continue;
    device.push_back(node);
  }
  return device;
}

bool device_present(std::string_view uid) {
  return !find_device(uid).empty();
}

OpenedWriter open_pipewire_writer(std::string_view uid, std::int32_t width, std::int32_t height) {
  return PipeWireWriter::open(uid, width, height);
}

}  // namespace vcam
