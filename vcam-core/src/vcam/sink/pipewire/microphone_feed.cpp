// The microphone's feed over PipeWire. The feed is the node named MICROPHONE_FEED_NODE_NAME that
// the client publishing the camera device publishes too (any other client's node by that name is
// not ours to write to). The writer is an audio stream that names the feed by its object serial as
// its one target and must not be moved: a session manager that cannot link it there links it
// nowhere (WirePlumber destroys such a stream) rather than to the default speaker. It follows the
// feed's driver: pushes go into a queue of at most MICROPHONE_BUFFER_FRAMES (the oldest audio goes
// when it is full) and each graph cycle takes what it asks for from there. (A writer that drove its
// own cycles, as the camera writer does, would be a driver PipeWire may hand other audio nodes to.)
// The queue (FeedQueue) keeps what a stall of the room's deliveries showed it needs to bridge the
// next one, and drops any lag beyond that.
//
// The sink opens a writer at the first push and at most once per FEED_RETRY_INTERVAL while none is
// open; a writer whose link breaks (the daemon went) is closed at its next push. `idle` closes the
// writer: the daemon drops what the feed had left when its writer goes.
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vantorel/camera_contract.hpp>
#include <vector>

#include "vcam/log/log.hpp"
#include "vcam/sink/feed_queue.hpp"
#include "vcam/sink/pipewire/graph.hpp"
#include "vcam/sink/pipewire/platform_sink.hpp"

namespace vcam {
namespace {

namespace cam = camera_contract;

constexpr auto FEED_RETRY_INTERVAL = std::chrono::seconds(2);
// The writer's queue: it watches a second of cycles before it drops a lag, and keeps 30 ms for the
// deliveries' jitter to start with (a stream's first seconds bring the largest bursts, and every
// trim of a burst's lag is a jump in the sound), at most 50 ms, and a quantum less after each ten
// calm seconds.
constexpr FeedQueueShape FEED_QUEUE{
    .capacity = cam::MICROPHONE_BUFFER_FRAMES * cam::MICROPHONE_CHANNELS,
    .quantum = cam::MICROPHONE_QUANTUM * cam::MICROPHONE_CHANNELS,
    .start_spare = 3 * cam::MICROPHONE_QUANTUM * cam::MICROPHONE_CHANNELS,
    .max_spare = 5 * cam::MICROPHONE_QUANTUM * cam::MICROPHONE_CHANNELS,
    .window = cam::MICROPHONE_RATE * cam::MICROPHONE_CHANNELS,
    .calm_windows = 10,
};
// How long an open writer may take to link before its pushes count as failures.
constexpr auto FEED_LINK_GRACE = std::chrono::seconds(2);

enum class Fed { Queued, Broken };  // queued includes dropped while linking

// The feed node of the daemon that publishes the camera device, if there is one.
std::optional<NodeInfo> find_feed() {
  const auto nodes = list_nodes();
  const auto device = std::ranges::find(nodes, std::string(cam::DEVICE_UID), &NodeInfo::uid);
  if (device == nodes.end()) return std::nullopt;
  for (const auto& node : nodes) {
    if (node.name == cam::MICROPHONE_FEED_NODE_NAME && node.client == device->client &&
        node.id != 0) {
      return node;
    }
  }
  return std::nullopt;
}

// A writer stream linked to the feed, on a thread loop of its own. Everything the loop's callbacks
// touch is read and written under the loop's lock.
class FeedWriter {
 public:
  // Nothing, with the reason in `why`, when there is no feed or no writer could be made for it.
  static std::unique_ptr<FeedWriter> open(std::string& why);
  FeedWriter(const FeedWriter&) = delete;
  FeedWriter& operator=(const FeedWriter&) = delete;
  ~FeedWriter();

  Fed push(std::span<const float> samples);
  // Why the last push found it broken.
  [[nodiscard]] std::string failure();

 private:
  FeedWriter() = default;
  static const pw_stream_events STREAM_EVENTS;

  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  pw_stream* stream_ = nullptr;
  spa_hook stream_listener_{};
  pw_stream_state state_ = PW_STREAM_STATE_UNCONNECTED;
  bool streamed_ = false;        // has been streaming since it was opened
  FeedQueue queue_{FEED_QUEUE};  // what the next cycles take
  std::size_t noted_spare_ = FEED_QUEUE.start_spare;

  // Logs the queue's spare when it changes (rarely: at a stall, or after ten calm seconds).
  void note_spare() {
    if (queue_.spare() == noted_spare_) return;
    noted_spare_ = queue_.spare();
    log::get(log::SINK_PIPEWIRE)
        ->info("vcam: the microphone keeps {} ms for the room's jitter",
               noted_spare_ * 1000 / (cam::MICROPHONE_RATE * cam::MICROPHONE_CHANNELS));
  }
  std::string failure_;  // why it broke, for the log
  std::chrono::steady_clock::time_point opened_at_{};
};

const pw_stream_events FeedWriter::STREAM_EVENTS{
    .version = PW_VERSION_STREAM_EVENTS,
    .state_changed =
        [](void* data, pw_stream_state, pw_stream_state state, const char* error) {
          auto* writer = static_cast<FeedWriter*>(data);
          writer->state_ = state;
          if (state == PW_STREAM_STATE_ERROR) {
            writer->failure_ = std::string("the writer failed: ") + (error ? error : "");
          }
          if (state == PW_STREAM_STATE_STREAMING) writer->streamed_ = true;
        },
    .process =
        [](void* data) {
          auto* writer = static_cast<FeedWriter*>(data);
          pw_buffer* buffer = pw_stream_dequeue_buffer(writer->stream_);
          if (buffer == nullptr) return;
          spa_data& d = buffer->buffer->datas[0];
          constexpr std::size_t FRAME = sizeof(float) * cam::MICROPHONE_CHANNELS;
          std::size_t samples = 0;
          if (d.data != nullptr && d.chunk != nullptr) {
            std::size_t frames = d.maxsize / FRAME;
            if (buffer->requested != 0) frames = std::min<std::size_t>(frames, buffer->requested);
            samples = writer->queue_.take(
                {static_cast<float*>(d.data), frames * cam::MICROPHONE_CHANNELS});
            writer->note_spare();
            d.chunk->offset = 0;
            d.chunk->stride = FRAME;
            d.chunk->size = static_cast<std::uint32_t>(samples * sizeof(float));
          }
          buffer->size = samples / cam::MICROPHONE_CHANNELS;
          pw_stream_queue_buffer(writer->stream_, buffer);
        },
};

std::unique_ptr<FeedWriter> FeedWriter::open(std::string& why) {
  const auto feed = find_feed();
  if (!feed || feed->serial.empty()) {
    why = "no camera daemon publishes the microphone's feed";
    return nullptr;
  }
  std::unique_ptr<FeedWriter> writer(new FeedWriter());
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
  writer->core_ = pw_context_connect(writer->context_, nullptr, 0);
  if (writer->core_ == nullptr) return fail(std::string("no PipeWire: ") + std::strerror(errno));
  const std::string latency =
      std::to_string(cam::MICROPHONE_QUANTUM) + "/" + std::to_string(cam::MICROPHONE_RATE);
  writer->stream_ = pw_stream_new(
      writer->core_, "Vantorel Microphone writer",
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Playback",
                        PW_KEY_NODE_NAME, "vantorel-desktop-microphone-writer",
                        PW_KEY_TARGET_OBJECT, feed->serial.c_str(), PW_KEY_NODE_DONT_RECONNECT,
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
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS),
      formats, 1);
  if (rc < 0) return fail(std::string("could not connect the writer: ") + spa_strerror(rc));

  writer->opened_at_ = std::chrono::steady_clock::now();
  pw_thread_loop_unlock(writer->loop_);
  return writer;
}

FeedWriter::~FeedWriter() {
  if (loop_ != nullptr) {
    pw_thread_loop_lock(loop_);
    if (stream_ != nullptr) pw_stream_disconnect(stream_);
    pw_thread_loop_unlock(loop_);
    pw_thread_loop_stop(loop_);
  }
  if (stream_ != nullptr) pw_stream_destroy(stream_);
  if (core_ != nullptr) pw_core_disconnect(core_);
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

std::string FeedWriter::failure() {
  pw_thread_loop_lock(loop_);
  std::string why = !failure_.empty() ? failure_
                    : streamed_       ? "unlinked"
                                      : "not linked within the grace period";
  pw_thread_loop_unlock(loop_);
  return why;
}

Fed FeedWriter::push(std::span<const float> samples) {
  pw_thread_loop_lock(loop_);
  if (state_ == PW_STREAM_STATE_ERROR ||
      (state_ != PW_STREAM_STATE_STREAMING &&
       (streamed_ || std::chrono::steady_clock::now() - opened_at_ >= FEED_LINK_GRACE))) {
    pw_thread_loop_unlock(loop_);
    return Fed::Broken;  // unlinked since, or never linked in time
  }
  if (state_ != PW_STREAM_STATE_STREAMING) {  // linking still: what would wait here only delays
    pw_thread_loop_unlock(loop_);
    return Fed::Queued;
  }
  queue_.push(samples);
  pw_thread_loop_unlock(loop_);
  return Fed::Queued;
}

class MicrophoneFeedSink final : public AudioSink {
 public:
  void push(std::span<const float> samples) override {
    std::lock_guard lock(mutex_);
    if (!writer_) {
      const auto now = std::chrono::steady_clock::now();
      if (last_attempt_ && now - *last_attempt_ < FEED_RETRY_INTERVAL) return;
      std::string why;
      writer_ = FeedWriter::open(why);
      last_attempt_ = std::chrono::steady_clock::now();
      if (!writer_) {
        if (why != last_failure_) log::get(log::SINK_PIPEWIRE)->warn("vcam: microphone: {}", why);
        last_failure_ = std::move(why);
        return;
      }
      log::get(log::SINK_PIPEWIRE)->info("vcam: microphone feed open");
      last_failure_.clear();
    }
    if (writer_->push(samples) == Fed::Broken) {
      log::get(log::SINK_PIPEWIRE)->info("vcam: microphone feed lost: {}", writer_->failure());
      writer_.reset();
      last_attempt_ = std::chrono::steady_clock::now();
    }
  }

  void idle() override {
    std::lock_guard lock(mutex_);
    writer_.reset();
    last_attempt_.reset();
  }

 private:
  std::mutex mutex_;
  std::unique_ptr<FeedWriter> writer_;
  std::optional<std::chrono::steady_clock::time_point> last_attempt_;
  std::string last_failure_;
};

}  // namespace

std::shared_ptr<AudioSink> platform_audio_sink() {
  return std::make_shared<MicrophoneFeedSink>();
}

}  // namespace vcam
