// The microphone's writer over PipeWire: a playback stream of the app's that exists while the relay
// has audio for "Vantorel Microphone", linked by the app itself to the microphone's input ports and
// to nothing else.
//
// - Which microphone: the node named MICROPHONE_NODE_NAME of the client that published the camera
//   device (the first node with the device's UID); any other client's node by that name is not
//   ours to write to. The writer keeps a registry of the graph current, on its own loop, and
//   links when that node and its input port are there.
// - Never anywhere else: the stream is not autoconnected and must not be moved, so neither the
//   session manager (both WirePlumber 0.4 and 0.5 leave a node that is not autoconnected alone)
//   nor a mixer (PipeWire's PulseAudio server refuses to move a stream that must not reconnect)
//   links it to a speaker. Its one link is the app's own and goes when the microphone goes; the
//   writer then waits, unlinked, for a microphone to link to again.
// - In the graph's cycle: the stream's process callback runs in the real-time cycle of the
//   microphone's driver. It takes what the pushes left in a lock-free ring, queues it (FeedQueue:
//   the spare that bridges the room's stalls and the hold the relay asks for, no lag beyond them),
//   and fills the cycle's buffer,
//   silence for what is missing. It neither blocks, allocates nor logs; the spare it keeps is
//   logged from the pushing side.
//
// The sink opens a writer at the first push and at most once per OPEN_RETRY_INTERVAL while none
// is open (OpenPolicy); a writer whose connection to PipeWire broke is closed at its next push.
// `idle` closes the writer: its stream, and with it its link, goes.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>
#include <spa/utils/ringbuffer.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vantorel/own_pipewire_connect.hpp>
#include <vector>

#include "vcam/log/log.hpp"
#include "vcam/sink/feed_queue.hpp"
#include "vcam/sink/open_policy.hpp"
#include "vcam/sink/pipewire/graph.hpp"
#include "vcam/sink/pipewire/platform_sink.hpp"

namespace vcam {
namespace {

namespace cam = camera_contract;

constexpr std::size_t SAMPLES_PER_SECOND = cam::MICROPHONE_RATE * cam::MICROPHONE_CHANNELS;
// The writer's queue: it watches a second of cycles before it drops a lag, and keeps 30 ms for the
// deliveries' jitter to start with (a stream's first seconds bring the largest bursts, and every
// trim of a burst's lag is a jump in the sound), at most 50 ms, and a quantum less after each ten
// calm seconds. It holds what the microphone's buffer would, and the longest hold on top.
constexpr std::size_t MAX_HOLD = SAMPLES_PER_SECOND * 80 / 1000;
constexpr FeedQueueShape FEED_QUEUE{
    .capacity = cam::MICROPHONE_BUFFER_FRAMES * cam::MICROPHONE_CHANNELS + MAX_HOLD,
    .quantum = cam::MICROPHONE_QUANTUM * cam::MICROPHONE_CHANNELS,
    .start_spare = 3 * cam::MICROPHONE_QUANTUM * cam::MICROPHONE_CHANNELS,
    .max_spare = 5 * cam::MICROPHONE_QUANTUM * cam::MICROPHONE_CHANNELS,
    .window = SAMPLES_PER_SECOND,
    .calm_windows = 10,
};
// Between the pushes and the cycle: a power of two above the queue's capacity, so that a burst the
// queue would keep whole also fits here.
constexpr std::uint32_t HANDOFF_SAMPLES = 16384;
static_assert(HANDOFF_SAMPLES >= FEED_QUEUE.capacity);
// How long after a refused link the writer tries again.
constexpr auto RELINK_AFTER = std::chrono::milliseconds(500);

const char* prop(const spa_dict* dict, const char* key) {
  const char* value = dict != nullptr ? spa_dict_lookup(dict, key) : nullptr;
  return value != nullptr ? value : "";
}

class MicrophoneWriter {
 public:
  // Nothing, with the reason in `why`, when no writer could be made. A writer is made whether a
  // microphone is there or not.
  static std::unique_ptr<MicrophoneWriter> open(std::string& why);
  MicrophoneWriter(const MicrophoneWriter&) = delete;
  MicrophoneWriter& operator=(const MicrophoneWriter&) = delete;
  ~MicrophoneWriter();

  // Hands samples to the next cycles; dropped while the writer is not linked (what would wait
  // there only delays). One pushing thread at a time.
  void push(std::span<const float> samples);
  // Why the connection to PipeWire broke; nothing while it holds.
  [[nodiscard]] std::optional<std::string> broken();
  // What a sample pushed now waits for: the spare the queue keeps, and the cycle that takes it.
  [[nodiscard]] std::chrono::microseconds queued() const {
    const std::size_t samples = spare_.load(std::memory_order_relaxed) + FEED_QUEUE.quantum;
    return std::chrono::microseconds(samples * 1'000'000 / SAMPLES_PER_SECOND);
  }
  // Keeps the sound this much longer, from the next cycle on.
  void hold(std::chrono::microseconds extra) {
    const auto samples = std::max<std::int64_t>(0, extra.count()) * SAMPLES_PER_SECOND / 1'000'000;
    hold_.store(std::min<std::size_t>(samples, MAX_HOLD), std::memory_order_relaxed);
  }
  // Logs the spare the queue keeps when it has changed (rarely: at a stall, or after ten calm
  // seconds). From the pushing thread.
  void note_spare();

 private:
  MicrophoneWriter() = default;
  struct Node {
    std::string name, client, uid;
    pw_proxy* proxy = nullptr;  // bound for its properties
    spa_hook listener{};
    MicrophoneWriter* writer = nullptr;
    std::uint32_t id = 0;
  };
  struct Port {
    std::uint32_t node = 0;
    bool input = false;
  };

  static const pw_stream_events STREAM_EVENTS;
  static const pw_registry_events REGISTRY_EVENTS;
  static const pw_core_events CORE_EVENTS;
  static const pw_node_events NODE_EVENTS;
  static const pw_proxy_events LINK_EVENTS;

  // On the loop's thread: the microphone the writer should link to now, and the link to it.
  [[nodiscard]] std::uint32_t chosen_microphone() const;
  [[nodiscard]] std::optional<std::uint32_t> port_of(std::uint32_t node, bool input) const;
  void update_link();
  void drop_link();
  void retire_link(std::chrono::milliseconds relink_in);
  void on_relink_timer();
  void on_process();

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  spa_source* relink_timer_ = nullptr;

  // The loop's thread only.
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
  std::map<std::uint32_t, Port> ports_;
  std::uint32_t microphone_ = 0;  // what the link goes to
  pw_proxy* link_ = nullptr;
  spa_hook link_listener_{};
  pw_proxy* retired_ = nullptr;  // a link that ended, until the timer's turn
  bool waiting_ = false;         // for the timer, before linking again
  std::string broken_;           // read under the loop's lock

  // Pushing thread → cycle.
  std::atomic<bool> streaming_{false};
  std::atomic<bool> restart_queue_{false};
  std::atomic<std::size_t> hold_{0};  // samples
  spa_ringbuffer handoff_ = SPA_RINGBUFFER_INIT();
  std::vector<float> handoff_data_ = std::vector<float>(HANDOFF_SAMPLES);
  // The cycle's thread only, but for `spare_`.
  FeedQueue queue_{FEED_QUEUE};
  std::atomic<std::size_t> spare_{FEED_QUEUE.start_spare};
  std::size_t noted_spare_ = FEED_QUEUE.start_spare;  // pushing thread
};

const pw_core_events MicrophoneWriter::CORE_EVENTS{
    .version = PW_VERSION_CORE_EVENTS,
    .error =
        [](void* data, uint32_t id, int, int res, const char* message) {
          auto* self = static_cast<MicrophoneWriter*>(data);
          if (id == PW_ID_CORE && res == -EPIPE) {
            self->broken_ = std::string("lost PipeWire: ") + (message ? message : "");
          }
        },
};

const pw_node_events MicrophoneWriter::NODE_EVENTS{
    .version = PW_VERSION_NODE_EVENTS,
    .info =
        [](void* data, const pw_node_info* info) {
          auto* node = static_cast<Node*>(data);
          if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
          node->uid = prop(info->props, cam::PROP_DEVICE_UID);
          node->writer->update_link();
        },
};

const pw_registry_events MicrophoneWriter::REGISTRY_EVENTS{
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global =
        [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
          auto* self = static_cast<MicrophoneWriter*>(data);
          if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            self->ports_[id] = Port{
                .node = static_cast<std::uint32_t>(std::atoi(prop(props, PW_KEY_NODE_ID))),
                .input = std::strcmp(prop(props, PW_KEY_PORT_DIRECTION), "in") == 0,
            };
            self->update_link();
            return;
          }
          if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
          auto node = std::make_unique<Node>();
          node->id = id;
          node->writer = self;
          node->name = prop(props, PW_KEY_NODE_NAME);
          node->client = prop(props, PW_KEY_CLIENT_ID);
          // Only a node's full properties carry the device's UID.
          node->proxy = static_cast<pw_proxy*>(
              pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
          if (node->proxy != nullptr) {
            pw_proxy_add_object_listener(node->proxy, &node->listener, &NODE_EVENTS, node.get());
          }
          self->nodes_[id] = std::move(node);
        },
    .global_remove =
        [](void* data, uint32_t id) {
          auto* self = static_cast<MicrophoneWriter*>(data);
          self->ports_.erase(id);
          if (auto it = self->nodes_.find(id); it != self->nodes_.end()) {
            if (it->second->proxy != nullptr) {
              spa_hook_remove(&it->second->listener);
              pw_proxy_destroy(it->second->proxy);
            }
            self->nodes_.erase(it);
          }
          self->update_link();
        },
};

const pw_proxy_events MicrophoneWriter::LINK_EVENTS{
    .version = PW_VERSION_PROXY_EVENTS,
    .removed =
        [](void* data) {
          log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer unlinked");
          static_cast<MicrophoneWriter*>(data)->retire_link(std::chrono::milliseconds(1));
        },
    .error =
        [](void* data, int, int res, const char* message) {
          log::get(log::SINK_PIPEWIRE)
              ->warn("vcam: microphone writer: PipeWire refused the link: {}",
                     message != nullptr ? message : spa_strerror(res));
          static_cast<MicrophoneWriter*>(data)->retire_link(RELINK_AFTER);
        },
};

const pw_stream_events MicrophoneWriter::STREAM_EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed =
        [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
          auto* self = static_cast<MicrophoneWriter*>(data);
          if (state == PW_STREAM_STATE_ERROR) {
            self->broken_ = std::string("the writer failed: ") + (error ? error : "");
          }
          if (state == PW_STREAM_STATE_STREAMING) self->restart_queue_ = true;
          self->streaming_ = state == PW_STREAM_STATE_STREAMING;
          self->update_link();
        },
    .process = [](void* data) { static_cast<MicrophoneWriter*>(data)->on_process(); },
};

std::uint32_t MicrophoneWriter::chosen_microphone() const {
  // The camera device: the first node with its UID (registry order is id order here).
  const Node* device = nullptr;
  for (const auto& [id, node] : nodes_) {
    if (node->uid == cam::DEVICE_UID) {
      device = node.get();
      break;
    }
  }
  if (device == nullptr || device->client.empty()) return 0;
  for (const auto& [id, node] : nodes_) {
    if (node->name == cam::MICROPHONE_NODE_NAME && node->client == device->client) return id;
  }
  return 0;
}

std::optional<std::uint32_t> MicrophoneWriter::port_of(std::uint32_t node, bool input) const {
  for (const auto& [id, port] : ports_) {
    if (port.node == node && port.input == input) return id;
  }
  return std::nullopt;
}

void MicrophoneWriter::drop_link() {
  if (link_ == nullptr) return;
  spa_hook_remove(&link_listener_);
  pw_proxy_destroy(link_);
  link_ = nullptr;
  microphone_ = 0;
}

void MicrophoneWriter::retire_link(std::chrono::milliseconds relink_in) {
  // Called from the link's own events: its proxy goes on the timer's turn, not inside them.
  if (link_ != nullptr) {
    spa_hook_remove(&link_listener_);
    retired_ = link_;
    link_ = nullptr;
    microphone_ = 0;
  }
  waiting_ = true;
  const auto ns = std::chrono::nanoseconds(relink_in).count();
  timespec value{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec once{0, 0};
  pw_loop_update_timer(pw_thread_loop_get_loop(loop_), relink_timer_, &value, &once, false);
}

void MicrophoneWriter::on_relink_timer() {
  if (retired_ != nullptr) pw_proxy_destroy(retired_);
  retired_ = nullptr;
  waiting_ = false;
  update_link();
}

void MicrophoneWriter::update_link() {
  if (stream_ == nullptr || waiting_) return;
  const std::uint32_t wanted = chosen_microphone();
  if (link_ != nullptr) {
    if (wanted == microphone_) return;
    drop_link();  // the microphone went, or another one is ours now
    log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer unlinked: its microphone went");
  }
  const std::uint32_t writer = pw_stream_get_node_id(stream_);
  if (wanted == 0 || writer == SPA_ID_INVALID) return;
  const auto out = port_of(writer, false);
  const auto in = port_of(wanted, true);
  if (!out || !in) return;

  const std::string ids[] = {std::to_string(writer), std::to_string(*out), std::to_string(wanted),
                             std::to_string(*in)};
  pw_properties* props = pw_properties_new(
      PW_KEY_LINK_OUTPUT_NODE, ids[0].c_str(), PW_KEY_LINK_OUTPUT_PORT, ids[1].c_str(),
      PW_KEY_LINK_INPUT_NODE, ids[2].c_str(), PW_KEY_LINK_INPUT_PORT, ids[3].c_str(),
      PW_KEY_OBJECT_LINGER, "false", nullptr);
  link_ = static_cast<pw_proxy*>(
      pw_core_create_object(core_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
                            props != nullptr ? &props->dict : nullptr, 0));
  if (props != nullptr) pw_properties_free(props);
  if (link_ == nullptr) {
    retire_link(RELINK_AFTER);
    return;
  }
  microphone_ = wanted;
  pw_proxy_add_listener(link_, &link_listener_, &LINK_EVENTS, this);
  log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer linked to node {}", wanted);
}

void MicrophoneWriter::on_process() {
  // The graph's real-time cycle: no locks, no allocation, no logging.
  queue_.set_hold(hold_.load(std::memory_order_relaxed));
  if (restart_queue_.exchange(false)) queue_.clear();
  std::uint32_t index = 0;
  const std::int32_t filled = spa_ringbuffer_get_read_index(&handoff_, &index);
  if (filled > 0) {
    const auto count = static_cast<std::uint32_t>(filled);
    const std::uint32_t at = index & (HANDOFF_SAMPLES - 1);
    const std::uint32_t first = std::min(count, HANDOFF_SAMPLES - at);
    queue_.push({handoff_data_.data() + at, first});
    queue_.push({handoff_data_.data(), count - first});
    spa_ringbuffer_read_update(&handoff_, index + count);
  }

  pw_buffer* buffer = pw_stream_dequeue_buffer(stream_);
  if (buffer == nullptr) return;
  spa_data& d = buffer->buffer->datas[0];
  constexpr std::size_t FRAME = sizeof(float) * cam::MICROPHONE_CHANNELS;
  std::size_t frames = 0;
  if (d.data != nullptr && d.chunk != nullptr) {
    frames = d.maxsize / FRAME;
    if (buffer->requested != 0) frames = std::min<std::size_t>(frames, buffer->requested);
    const std::span<float> out(static_cast<float*>(d.data), frames * cam::MICROPHONE_CHANNELS);
    const std::size_t given = queue_.take(out);
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(given), out.end(), 0.0f);
    d.chunk->offset = 0;
    d.chunk->stride = FRAME;
    d.chunk->size = static_cast<std::uint32_t>(frames * FRAME);
  }
  buffer->size = frames;
  pw_stream_queue_buffer(stream_, buffer);
  spare_.store(queue_.spare(), std::memory_order_relaxed);
}

std::unique_ptr<MicrophoneWriter> MicrophoneWriter::open(std::string& why) {
  start_pipewire();
  std::unique_ptr<MicrophoneWriter> writer(new MicrophoneWriter());
  writer->loop_ = pw_thread_loop_new("vantorel-microphone-writer", nullptr);
  writer->context_ = writer->loop_ != nullptr
                         ? pw_context_new(pw_thread_loop_get_loop(writer->loop_), nullptr, 0)
                         : nullptr;
  if (writer->context_ == nullptr || pw_thread_loop_start(writer->loop_) != 0) {
    why = std::string("could not start the writer's PipeWire loop: ") + std::strerror(errno);
    return nullptr;
  }
  pw_thread_loop_lock(writer->loop_);
  auto fail = [&](std::string reason) {
    pw_thread_loop_unlock(writer->loop_);
    why = std::move(reason);
    return nullptr;
  };
  std::string no_core;
  writer->core_ = own_pipewire::connect(writer->context_, &no_core);
  if (writer->core_ == nullptr) return fail("no PipeWire: " + no_core);
  pw_core_add_listener(writer->core_, &writer->core_listener_, &CORE_EVENTS, writer.get());
  writer->relink_timer_ = pw_loop_add_timer(
      pw_thread_loop_get_loop(writer->loop_),
      [](void* data, uint64_t) { static_cast<MicrophoneWriter*>(data)->on_relink_timer(); },
      writer.get());
  if (writer->relink_timer_ == nullptr) {
    return fail(std::string("could not create a timer: ") + std::strerror(errno));
  }

  const std::string latency =
      std::to_string(cam::MICROPHONE_QUANTUM) + "/" + std::to_string(cam::MICROPHONE_RATE);
  writer->stream_ =
      pw_stream_new(writer->core_, "Vantorel Microphone writer",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                      PW_KEY_NODE_NAME, cam::MICROPHONE_WRITER_NODE_NAME,
                                      PW_KEY_NODE_DESCRIPTION, "Vantorel Microphone writer",
                                      PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT,
                                      "true", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
  if (writer->stream_ == nullptr) {
    return fail(std::string("could not create the writer: ") + std::strerror(errno));
  }
  pw_stream_add_listener(writer->stream_, &writer->stream_listener_, &STREAM_EVENTS, writer.get());
  spa_audio_info_raw raw{};
  raw.format = SPA_AUDIO_FORMAT_F32;
  raw.rate = cam::MICROPHONE_RATE;
  raw.channels = cam::MICROPHONE_CHANNELS;
  raw.position[0] = SPA_AUDIO_CHANNEL_MONO;
  std::uint8_t storage[512];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(storage, sizeof storage);
  const spa_pod* formats[1] = {spa_format_audio_raw_build(&b, SPA_PARAM_EnumFormat, &raw)};
  const int rc = pw_stream_connect(
      writer->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_RT_PROCESS), formats,
      1);
  if (rc < 0) return fail(std::string("could not connect the writer: ") + spa_strerror(rc));
  // The registry last: its first events may already link the stream.
  writer->registry_ = pw_core_get_registry(writer->core_, PW_VERSION_REGISTRY, 0);
  if (writer->registry_ == nullptr) {
    return fail(std::string("could not read the graph: ") + std::strerror(errno));
  }
  pw_registry_add_listener(writer->registry_, &writer->registry_listener_, &REGISTRY_EVENTS,
                           writer.get());
  pw_thread_loop_unlock(writer->loop_);
  return writer;
}

MicrophoneWriter::~MicrophoneWriter() {
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) pw_stream_disconnect(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  drop_link();
  if (retired_ != nullptr) pw_proxy_destroy(retired_);
  for (auto& [id, node] : nodes_) {
    if (node->proxy != nullptr) {
      spa_hook_remove(&node->listener);
      pw_proxy_destroy(node->proxy);
    }
  }
  nodes_.clear();
  if (registry_ != nullptr) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (relink_timer_ != nullptr)
    pw_loop_destroy_source(pw_thread_loop_get_loop(loop_), relink_timer_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

std::optional<std::string> MicrophoneWriter::broken() {
  pw_thread_loop_lock(loop_);
  std::optional<std::string> why;
  if (!broken_.empty()) why = broken_;
  pw_thread_loop_unlock(loop_);
  return why;
}

void MicrophoneWriter::push(std::span<const float> samples) {
  if (!streaming_.load()) return;
  std::uint32_t index = 0;
  const std::int32_t filled = spa_ringbuffer_get_write_index(&handoff_, &index);
  const std::uint32_t room = HANDOFF_SAMPLES - static_cast<std::uint32_t>(std::max(filled, 0));
  const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(samples.size(), room));
  const std::uint32_t at = index & (HANDOFF_SAMPLES - 1);
  const std::uint32_t first = std::min(count, HANDOFF_SAMPLES - at);
  std::copy_n(samples.begin(), first, handoff_data_.begin() + at);
  std::copy_n(samples.begin() + first, count - first, handoff_data_.begin());
  spa_ringbuffer_write_update(&handoff_, index + count);
}

void MicrophoneWriter::note_spare() {
  const std::size_t spare = spare_.load(std::memory_order_relaxed);
  if (spare == noted_spare_) return;
  noted_spare_ = spare;
  log::get(log::SINK_PIPEWIRE)
      ->info("vcam: the microphone keeps {} ms for the room's jitter",
             spare * 1000 / SAMPLES_PER_SECOND);
}

class MicrophoneSink final : public AudioSink {
 public:
  void push(std::span<const float> samples) override {
    std::lock_guard lock(mutex_);
    if (writer_) {
      if (auto why = writer_->broken()) {
        log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer lost: {}", *why);
        writer_.reset();
        policy_.ended();
      }
    }
    if (!writer_) {
      if (!policy_.may_open()) return;
      std::string why;
      writer_ = MicrophoneWriter::open(why);
      policy_.ended();
      if (!writer_) {
        if (policy_.failed(why)) log::get(log::SINK_PIPEWIRE)->warn("vcam: microphone: {}", why);
        return;
      }
      log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer open");
      policy_.opened();
      writer_->hold(hold_);
    }
    writer_->push(samples);
    writer_->note_spare();
  }

  void idle() override {
    std::lock_guard lock(mutex_);
    writer_.reset();
    policy_.forget();
    hold_ = {};
  }

  void hold(std::chrono::microseconds extra) override {
    std::lock_guard lock(mutex_);
    hold_ = extra;
    if (writer_) writer_->hold(extra);
  }

  std::chrono::microseconds queued() const override {
    std::lock_guard lock(mutex_);
    if (!writer_) return {};
    return writer_->queued();
  }

 private:
  mutable std::mutex mutex_;
  std::unique_ptr<MicrophoneWriter> writer_;
  OpenPolicy policy_{std::make_shared<rt::SteadyClock>()};
  std::chrono::microseconds hold_{0};
};

}  // namespace

std::shared_ptr<AudioSink> platform_audio_sink() {
  return std::make_shared<MicrophoneSink>();
}

}  // namespace vcam
