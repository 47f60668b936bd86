// The microphone's writer over PipeWire: a playback stream of the app's that exists while the relay
// has audio for "Vantorel Microphone", linked by the app itself to the microphone's input ports and
// to nothing else.
//
// - Which microphone: the node named MICROPHONE_NODE_NAME of the client that published the camera
//   device (the first node with the device's UID); any other client's node by that name is not
//   ours to write to. The writer is a stream of the process's PipeWire session (session.hpp),
//   watches the session's registry, and links when that node and its input port are there.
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
// The microphone's sink (microphone_sink.hpp) decides when a writer is opened and closed; closing
// it takes its stream, and with it its link, away.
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
#include <memory>
#include <optional>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "relay/picture_hold.hpp"
#include "relay/pipewire/platform_sink.hpp"
#include "relay/sink/feed_queue.hpp"
#include "relay/sink/microphone_sink.hpp"
#include "vcam/log/log.hpp"
#include "vcam/pipewire/session.hpp"

namespace vcam {
namespace {

namespace cam = camera_contract;

constexpr std::size_t SAMPLES_PER_SECOND = cam::MICROPHONE_RATE * cam::MICROPHONE_CHANNELS;
// The writer's queue: it watches a second of cycles before it drops a lag, and keeps 30 ms for the
// deliveries' jitter to start with (a stream's first seconds bring the largest bursts, and every
// trim of a burst's lag is a jump in the sound), at most 50 ms, and a quantum less after each ten
// calm seconds. It holds what the microphone's buffer would, and the longest hold on top.
constexpr std::size_t MAX_HOLD = SAMPLES_PER_SECOND * MAX_PICTURE_HOLD.count() / 1000;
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

class PipeWireMicrophoneWriter final : public MicrophoneWriter {
 public:
  // A writer is made whether a microphone is there or not.
  static OpenedMicrophoneWriter open();
  PipeWireMicrophoneWriter(const PipeWireMicrophoneWriter&) = delete;
  PipeWireMicrophoneWriter& operator=(const PipeWireMicrophoneWriter&) = delete;
  ~PipeWireMicrophoneWriter() override;

  // Dropped while the writer is not linked (what would wait there only delays).
  void push(std::span<const float> samples) override;
  [[nodiscard]] std::optional<std::string> broken() override;
  // The spare the queue keeps, and the cycle that takes it.
  [[nodiscard]] std::chrono::microseconds queued() const override {
    const std::size_t samples = spare_.load(std::memory_order_relaxed) + FEED_QUEUE.quantum;
    return std::chrono::microseconds(samples * 1'000'000 / SAMPLES_PER_SECOND);
  }
  void hold(std::chrono::microseconds extra) override {
    const auto samples = std::max<std::int64_t>(0, extra.count()) * SAMPLES_PER_SECOND / 1'000'000;
    hold_.store(std::min<std::size_t>(samples, MAX_HOLD), std::memory_order_relaxed);
  }

 private:
  explicit PipeWireMicrophoneWriter(std::shared_ptr<PipeWireSession> session)
      : session_(std::move(session)) {}

  static const pw_stream_events STREAM_EVENTS;
  static const pw_proxy_events LINK_EVENTS;

  // Logs the spare the queue keeps when it has changed (rarely: at a stall, or after ten calm
  // seconds). From the pushing thread.
  void note_spare();
  // On the loop's thread, or under its lock: the microphone the writer should link to now, and
  // the link to it.
  [[nodiscard]] std::uint32_t chosen_microphone() const;
  void update_link();
  void drop_link();
  void retire_link(std::chrono::milliseconds relink_in);
  void on_relink_timer();
  void on_process();

  std::shared_ptr<PipeWireSession> session_;
  std::uint64_t watch_ = 0;
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  spa_source* relink_timer_ = nullptr;

  // The loop's thread, or under its lock.
  std::uint32_t microphone_ = 0;  // what the link goes to
  pw_proxy* link_ = nullptr;
  spa_hook link_listener_{};
  pw_proxy* retired_ = nullptr;  // a link that ended, until the timer's turn
  bool waiting_ = false;         // for the timer, before linking again
  std::string broken_;
  std::atomic<bool> has_broken_{false};  // any thread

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

const pw_proxy_events PipeWireMicrophoneWriter::LINK_EVENTS{
    .version = PW_VERSION_PROXY_EVENTS,
    .removed =
        [](void* data) {
          log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer unlinked");
          static_cast<PipeWireMicrophoneWriter*>(data)->retire_link(std::chrono::milliseconds(1));
        },
    .error =
        [](void* data, int, int res, const char* message) {
          log::get(log::SINK_PIPEWIRE)
              ->warn("vcam: microphone writer: PipeWire refused the link: {}",
                     message != nullptr ? message : spa_strerror(res));
          static_cast<PipeWireMicrophoneWriter*>(data)->retire_link(RELINK_AFTER);
        },
};

const pw_stream_events PipeWireMicrophoneWriter::STREAM_EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed =
        [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
          auto* self = static_cast<PipeWireMicrophoneWriter*>(data);
          if (state == PW_STREAM_STATE_ERROR) {
            self->broken_ = std::string("the writer failed: ") + (error ? error : "");
            self->has_broken_ = true;
          }
          if (state == PW_STREAM_STATE_STREAMING) self->restart_queue_ = true;
          self->streaming_ = state == PW_STREAM_STATE_STREAMING;
          self->update_link();
        },
    .process = [](void* data) { static_cast<PipeWireMicrophoneWriter*>(data)->on_process(); },
};

std::uint32_t PipeWireMicrophoneWriter::chosen_microphone() const {
  const auto device = session_->device_locked(cam::DEVICE_UID);
  if (device.empty() || device.front().client.empty()) return 0;
  return session_->node_named(cam::MICROPHONE_NODE_NAME, device.front().client);
}

void PipeWireMicrophoneWriter::drop_link() {
  if (link_ == nullptr) return;
  spa_hook_remove(&link_listener_);
  pw_proxy_destroy(link_);
  link_ = nullptr;
  microphone_ = 0;
}

void PipeWireMicrophoneWriter::retire_link(std::chrono::milliseconds relink_in) {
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
  pw_loop_update_timer(session_->loop(), relink_timer_, &value, &once, false);
}

void PipeWireMicrophoneWriter::on_relink_timer() {
  if (retired_ != nullptr) pw_proxy_destroy(retired_);
  retired_ = nullptr;
  waiting_ = false;
  update_link();
}

void PipeWireMicrophoneWriter::update_link() {
  if (stream_ == nullptr || waiting_) return;
  const std::uint32_t wanted = chosen_microphone();
  if (link_ != nullptr) {
    if (wanted == microphone_) return;
    drop_link();  // the microphone went, or another one is ours now
    log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer unlinked: its microphone went");
  }
  const std::uint32_t writer = pw_stream_get_node_id(stream_);
  if (wanted == 0 || writer == SPA_ID_INVALID) return;
  const auto out = session_->port_of(writer, false);
  const auto in = session_->port_of(wanted, true);
  if (!out || !in) return;

  const std::string ids[] = {std::to_string(writer), std::to_string(*out), std::to_string(wanted),
                             std::to_string(*in)};
  pw_properties* props = pw_properties_new(
      PW_KEY_LINK_OUTPUT_NODE, ids[0].c_str(), PW_KEY_LINK_OUTPUT_PORT, ids[1].c_str(),
      PW_KEY_LINK_INPUT_NODE, ids[2].c_str(), PW_KEY_LINK_INPUT_PORT, ids[3].c_str(),
      PW_KEY_OBJECT_LINGER, "false", nullptr);
  link_ = static_cast<pw_proxy*>(
      pw_core_create_object(session_->core(), "link-factory", PW_TYPE_INTERFACE_Link,
                            PW_VERSION_LINK, props != nullptr ? &props->dict : nullptr, 0));
  if (props != nullptr) pw_properties_free(props);
  if (link_ == nullptr) {
    retire_link(RELINK_AFTER);
    return;
  }
  microphone_ = wanted;
  pw_proxy_add_listener(link_, &link_listener_, &LINK_EVENTS, this);
  log::get(log::SINK_PIPEWIRE)->info("vcam: microphone writer linked to node {}", wanted);
}

void PipeWireMicrophoneWriter::on_process() {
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

OpenedMicrophoneWriter PipeWireMicrophoneWriter::open() {
  std::string why;
  auto session = pipewire_session(&why);
  if (!session) return std::unexpected(why);
  std::unique_ptr<PipeWireMicrophoneWriter> writer(new PipeWireMicrophoneWriter(session));
  const PipeWireSession::Lock lock(*session);
  if (session->broken_locked()) return std::unexpected(std::string("lost PipeWire"));
  writer->relink_timer_ = pw_loop_add_timer(
      session->loop(),
      [](void* data, uint64_t) { static_cast<PipeWireMicrophoneWriter*>(data)->on_relink_timer(); },
      writer.get());
  if (writer->relink_timer_ == nullptr) {
    return std::unexpected(std::string("could not create a timer: ") + std::strerror(errno));
  }

  const std::string latency =
      std::to_string(cam::MICROPHONE_QUANTUM) + "/" + std::to_string(cam::MICROPHONE_RATE);
  writer->stream_ =
      pw_stream_new(session->core(), "Vantorel Microphone writer",
                    pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                                      PW_KEY_NODE_NAME, cam::MICROPHONE_WRITER_NODE_NAME,
                                      PW_KEY_NODE_DESCRIPTION, "Vantorel Microphone writer",
                                      PW_KEY_NODE_AUTOCONNECT, "false", PW_KEY_NODE_DONT_RECONNECT,
                                      "true", PW_KEY_NODE_LATENCY, latency.c_str(), nullptr));
  if (writer->stream_ == nullptr) {
    return std::unexpected(std::string("could not create the writer: ") + std::strerror(errno));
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
  if (rc < 0) {
    return std::unexpected(std::string("could not connect the writer: ") + spa_strerror(rc));
  }
  // Links once the graph has the microphone and the stream its port: perhaps right now.
  writer->watch_ = session->watch([self = writer.get()] { self->update_link(); });
  writer->update_link();
  return writer;
}

PipeWireMicrophoneWriter::~PipeWireMicrophoneWriter() {
  const PipeWireSession::Lock lock(*session_);
  if (watch_ != 0) session_->unwatch(watch_);
  drop_link();
  if (retired_ != nullptr) pw_proxy_destroy(retired_);
  if (stream_ != nullptr) {
    spa_hook_remove(&stream_listener_);
    pw_stream_disconnect(stream_);
    pw_stream_destroy(stream_);
  }
  if (relink_timer_ != nullptr) pw_loop_destroy_source(session_->loop(), relink_timer_);
}

std::optional<std::string> PipeWireMicrophoneWriter::broken() {
  if (auto lost = session_->broken()) return lost;
  if (!has_broken_) return std::nullopt;  // no lock at every push while all is well
  const PipeWireSession::Lock lock(*session_);
  if (broken_.empty()) return std::nullopt;
  return broken_;
}

void PipeWireMicrophoneWriter::push(std::span<const float> samples) {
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
  note_spare();
}

void PipeWireMicrophoneWriter::note_spare() {
  const std::size_t spare = spare_.load(std::memory_order_relaxed);
  if (spare == noted_spare_) return;
  noted_spare_ = spare;
  log::get(log::SINK_PIPEWIRE)
      ->info("vcam: the microphone keeps {} ms for the room's jitter",
             spare * 1000 / SAMPLES_PER_SECOND);
}

}  // namespace

std::shared_ptr<AudioSink> platform_audio_sink() {
  return std::make_shared<MicrophoneSink>(PipeWireMicrophoneWriter::open,
                                          std::make_shared<rt::SteadyClock>());
}

}  // namespace vcam
