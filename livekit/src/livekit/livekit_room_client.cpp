/*
 * Turns the FFI core's messages into the `vcam::room` interfaces: a connect request becomes a
 * room, its subscribed tracks become video and audio streams, and other events become queue
 * entries. Requests go out from the caller's side, while events come in on the client's dispatcher
 * thread, where route callbacks take the handles they need, convert the payload and push it to a
 * bounded queue. Ownership follows the handles: one not taken from a delivery is dropped with it,
 * and one taken lives as long as the room, track, stream or picture holding it. Connecting must
 * record the participants, then route the room, then ask for its events, in that order.
 */
#include "livekit/livekit_room_client.hpp"

#include <map>
#include <mutex>

#include "vcam/log/log.hpp"
#include "vcam/runtime/recycling.hpp"

namespace lk {
namespace {

using vcam::room::RoomEvent;

// The inbound stream's delays of a remote track, from the library's statistics.
asio::awaitable<vcam::Expected<vcam::room::ReceiveDelays>> receive_delays(
    std::shared_ptr<FfiClient> ffi, std::uint64_t track) {
  // The same id goes into the request and to `call`, which waits for the callback event carrying
  // it; a mismatch would leave this coroutine waiting.
  proto::FfiRequest request;
  const auto id = ffi->next_async_id();
  request.mutable_get_stats()->set_track_handle(track);
  request.mutable_get_stats()->set_request_async_id(id);
  auto answered = co_await ffi->call(std::move(request), id);
  if (!answered) co_return std::unexpected(answered.error());
  // `stats` refers into the event that `answered` owns, so `answered` has to stay in the coroutine
  // until the numbers are copied out.
  const auto& stats = answered->event().get_stats();
  if (stats.has_error()) co_return vcam::fail(stats.error());
  // The first entry with inbound RTP data decides the answer; entries of other kinds are passed
  // over, and a report with none ends in the error below.
  for (const auto& entry : stats.stats()) {
    if (!entry.has_inbound_rtp()) continue;
    const auto& in = entry.inbound_rtp().inbound();
    co_return vcam::room::ReceiveDelays{
        .jitter_buffer_delay_s = in.jitter_buffer_delay(),
        .jitter_buffer_target_s = in.jitter_buffer_target_delay(),
        .jitter_buffer_emitted = in.jitter_buffer_emitted_count(),
        .processing_delay_s = in.total_processing_delay(),
        .decoded = in.frames_decoded(),
    };
  }
  co_return vcam::fail("no inbound stream in the track's statistics");
}

// Frames waiting for the pump; the oldest goes when the pump falls behind.
constexpr std::size_t FRAME_QUEUE = 2;

// Holds the track's handle and opens streams on it. Each call of `open_stream` makes a separate
// library stream with its own handle, route and queue.
class LiveKitVideoTrack final : public vcam::room::RemoteVideoTrack {
 public:
  LiveKitVideoTrack(std::shared_ptr<FfiClient> ffi, OwnedHandle track)
      : ffi_(std::move(ffi)), track_(std::move(track)) {}

  // Failure is not returned as an error: the caller gets a receiver whose queue is already closed,
  // so reading code needs no separate path for a stream that never opened.
  vcam::room::VideoStream open_stream() override {
    auto [sender, receiver] = vcam::rt::make_queue<vcam::room::VideoFrame>(FRAME_QUEUE);
    proto::FfiRequest request;
    auto* stream = request.mutable_new_video_stream();
    stream->set_track_handle(track_.id());
    stream->set_type(proto::VIDEO_STREAM_NATIVE);
    stream->set_format(proto::I420);
    stream->set_normalize_stride(true);
    auto reply = ffi_->request(request);
    if (!reply || !reply->response.has_new_video_stream()) {
      vcam::log::get(LOG_TARGET)->warn("livekit: could not open a video stream");
      sender.close();
      return std::move(receiver);
    }
    // `OwnedHandle` can only be moved, so it is shared to make the drop hook's closure copyable.
    // After this method returns, the hook is what keeps the library's stream open.
    auto handle = std::make_shared<OwnedHandle>(
        reply->handles.take(reply->response.new_video_stream().stream().handle().id()));
    const auto id = handle->id();
    // Runs on the dispatcher thread. It captures the sender alone, not the handle or the track, so
    // a registered route does not keep the library's stream alive.
    ffi_->route_stream(id, [sender](Delivery& d) {
      const auto& event = d.event().video_stream_event();
      if (event.has_eos()) {
        sender.close();
        return;
      }
      if (!event.has_frame_received()) return;
      const auto& frame = event.frame_received();
      // The buffer is taken before the picture is checked. `wrap_i420` receives it by value, so a
      // refused frame releases its buffer there and the stream simply goes on with the next one.
      auto buffer = d.handles.take(frame.buffer().handle().id());
      if (auto picture = wrap_i420(frame.buffer().info(), std::move(buffer))) {
        sender.push(vcam::room::VideoFrame(std::move(*picture), frame.timestamp_us()));
      }
    });
    // Dropping the stream stops delivery; frames still in flight are dropped by the dispatcher.
    receiver.set_drop_hook([ffi = ffi_, handle, id]() mutable {
      // The route goes first, so the client has no route left for this id by the time the library
      // is told to let the stream go. The id is captured on its own for that reason.
      ffi->unroute_stream(id);
      handle.reset();
    });
    return std::move(receiver);
  }

  asio::awaitable<vcam::Expected<vcam::room::ReceiveDelays>> delays() override {
    return receive_delays(ffi_, track_.id());
  }

 private:
  std::shared_ptr<FfiClient> ffi_;
  OwnedHandle track_;  // the stream ends when this is dropped: keep it as long as the track
};

// Audio frames waiting for the pump, 10 ms each: a pump that falls further behind loses the
// oldest. The library keeps its own queue of the same size in front of this one.
constexpr std::size_t AUDIO_QUEUE = 5;
// With 5 frames of 10 ms, each queue holds 50 ms, so up to about 100 ms of sound can wait between
// the library and the pump.
constexpr std::uint32_t AUDIO_LIBRARY_QUEUE = 5;
constexpr std::uint32_t AUDIO_FRAME_MS = 10;

// The audio counterpart of the video track. Its frames are copied out of the library's memory
// instead of wrapped, so a slow reader holds no library buffers.
class LiveKitAudioTrack final : public vcam::room::RemoteAudioTrack {
 public:
  LiveKitAudioTrack(std::shared_ptr<FfiClient> ffi, OwnedHandle track)
      : ffi_(std::move(ffi)), track_(std::move(track)) {}

  // The library is asked for this rate and channel count, but each `AudioFrame` is labelled from
  // the received frame's own info. As with video, a refused request yields a closed queue.
  vcam::room::AudioStream open_stream(std::uint32_t sample_rate, std::uint32_t channels) override {
    auto [sender, receiver] = vcam::rt::make_queue<vcam::room::AudioFrame>(AUDIO_QUEUE);
    proto::FfiRequest request;
    auto* stream = request.mutable_new_audio_stream();
    stream->set_track_handle(track_.id());
    stream->set_type(proto::AUDIO_STREAM_NATIVE);
    stream->set_sample_rate(sample_rate);
    stream->set_num_channels(channels);
    stream->set_frame_size_ms(AUDIO_FRAME_MS);
    stream->set_queue_size_frames(AUDIO_LIBRARY_QUEUE);
    auto reply = ffi_->request(request);
    if (!reply || !reply->response.has_new_audio_stream()) {
      vcam::log::get(LOG_TARGET)->warn("livekit: could not open an audio stream");
      sender.close();
      return std::move(receiver);
    }
    auto handle = std::make_shared<OwnedHandle>(
        reply->handles.take(reply->response.new_audio_stream().stream().handle().id()));
    const auto id = handle->id();
    ffi_->route_stream(id, [sender](Delivery& d) {
      // Anything but a received frame ends the stream: the library's end of stream, or the one the
      // client makes up when the library fails.
      if (!d.event().has_audio_stream_event() ||
          !d.event().audio_stream_event().has_frame_received()) {
        sender.close();
        return;
      }
      const auto& frame = d.event().audio_stream_event().frame_received().frame();
      auto buffer = d.handles.take(frame.handle().id());  // dropped once the samples are copied
      // A frame that `copy_audio` refuses is skipped without closing the queue; only the branch
      // above ends the stream.
      if (auto audio = copy_audio(frame.info())) sender.push(std::move(*audio));
    });
    receiver.set_drop_hook([ffi = ffi_, handle, id]() mutable {
      ffi->unroute_stream(id);
      handle.reset();
    });
    return std::move(receiver);
  }

  asio::awaitable<vcam::Expected<vcam::room::ReceiveDelays>> delays() override {
    return receive_delays(ffi_, track_.id());
  }

 private:
  std::shared_ptr<FfiClient> ffi_;
  OwnedHandle track_;
};

// A joined room. `mutex_` guards `metadata_`, `metadata_bytes_` and `warned_metadata_`; the two
// atomics are used without it. It must be owned by a `shared_ptr`, because `close` calls
// `shared_from_this` and the route holds a `weak_ptr`.
class LiveKitRoom final : public vcam::room::Room,
                          public std::enable_shared_from_this<LiveKitRoom> {
 public:
  LiveKitRoom(std::shared_ptr<FfiClient> ffi, OwnedHandle room, OwnedHandle local, std::string name,
              vcam::rt::Sender<RoomEvent> events)
      : ffi_(std::move(ffi)),
        room_(std::move(room)),
        local_(std::move(local)),
        name_(std::move(name)),
        events_(std::move(events)) {}

  // Covers a room released without `close`, which removes the route itself. The id is read here
  // while `room_` still holds it; the handles are dropped afterwards, as the members are
  // destroyed.
  ~LiveKitRoom() override {
    if (!closed_ && room_) ffi_->unroute_room(room_.id());
  }

  std::string name() const override { return name_; }

  void remember(const proto::ParticipantInfo& info) { remember(info.identity(), info.metadata()); }

  // Runs on the dispatcher thread. Cases that `return` have queued their own typed event or closed
  // the queue. Cases that `break` go on to the tail, so a participant connecting both updates the
  // metadata and is reported as an `OtherEvent`.
  void on_event(Delivery& d) {
    const auto& e = d.event().room_event();
    switch (e.message_case()) {
      case proto::RoomEvent::kParticipantConnected:
        remember(e.participant_connected().info().info());
        break;
      case proto::RoomEvent::kParticipantDisconnected:
        forget(e.participant_disconnected().participant_identity());
        break;
      case proto::RoomEvent::kParticipantMetadataChanged:
        remember(e.participant_metadata_changed().participant_identity(),
                 e.participant_metadata_changed().metadata());
        break;
      case proto::RoomEvent::kParticipantsUpdated:
        for (const auto& info : e.participants_updated().participants()) remember(info);
        break;
      case proto::RoomEvent::kTrackSubscribed: {
        const auto& s = e.track_subscribed();
        vcam::room::TrackSubscribed out;
        // The metadata is copied into the event as it stands now; a later change does not alter an
        // event already queued.
        out.participant = participant(s.participant_identity());
        out.publication.sid = s.track().info().sid();
        // Taking the handle keeps the track alive beyond this delivery. For a kind that is neither
        // video nor audio nobody receives it, so it is dropped at the end of this block, and the
        // event is still pushed without a track object.
        auto track = d.handles.take(s.track().handle().id());
        switch (s.track().info().kind()) {
          case proto::KIND_VIDEO:
            out.track.kind = vcam::room::TrackKind::Video;
            out.track.video = std::make_shared<LiveKitVideoTrack>(ffi_, std::move(track));
            break;
          case proto::KIND_AUDIO:
            out.track.kind = vcam::room::TrackKind::Audio;
            out.track.audio = std::make_shared<LiveKitAudioTrack>(ffi_, std::move(track));
            break;
          default:
            break;
        }
        push(std::move(out));
        return;
      }
      case proto::RoomEvent::kTrackUnsubscribed:
        push(vcam::room::TrackUnsubscribed{
            {e.track_unsubscribed().track_sid()},
            participant(e.track_unsubscribed().participant_identity())});
        return;
      case proto::RoomEvent::kTrackUnpublished:
        push(vcam::room::TrackUnpublished{
            {e.track_unpublished().publication_sid()},
            participant(e.track_unpublished().participant_identity())});
        return;
      // A disconnect is only reported. The queue stays open until the end-of-stream event or
      // `close`, so events that follow can still be read.
      case proto::RoomEvent::kDisconnected:
        push(vcam::room::Disconnected{proto::DisconnectReason_Name(e.disconnected().reason())});
        return;
      case proto::RoomEvent::kEos:
        events_.close();
        return;
      default:
        break;
    }
    // Here the new event is discarded, not the oldest as in `push`: it would carry nothing but a
    // name.
    if (events_.queued() >= MAX_QUEUED_OTHER_EVENTS) return;
    // The oneof's case value is the field number, so the descriptor gives the event's name without
    // a table to maintain. With no member set the case is 0, which no field has, hence "unknown".
    const auto* field = e.GetDescriptor()->FindFieldByNumber(static_cast<int>(e.message_case()));
    events_.push(vcam::room::OtherEvent{field != nullptr ? field->name() : "unknown"});
  }

  asio::awaitable<vcam::Expected<>> close() override {
    // The exchange lets exactly one caller do the work. A later call returns success at once, even
    // if the first is still waiting for the library.
    if (closed_.exchange(true)) co_return vcam::Expected<>{};
    // Keeps the room alive across the wait below, should the caller release its last reference
    // meanwhile.
    auto self = shared_from_this();
    proto::FfiRequest request;
    auto id = ffi_->next_async_id();
    request.mutable_disconnect()->set_room_handle(room_.id());
    request.mutable_disconnect()->set_request_async_id(id);
    auto done = co_await ffi_->call(std::move(request), id);
    // Clean-up comes before the result is looked at, so a failed disconnect still unroutes the
    // room, ends the reader's queue and drops both handles. Unrouting needs the id and therefore
    // precedes `room_.reset()`.
    ffi_->unroute_room(room_.id());
    events_.close();
    local_.reset();
    room_.reset();
    if (!done) co_return std::unexpected(done.error());
    co_return vcam::Expected<>{};
  }

 private:
  // The threshold equals the queue's capacity set in `connect`, so the warning comes when this
  // very push costs the oldest event. It is logged once per room, since the flag is only exchanged
  // when the queue is full.
  void push(RoomEvent event) {
    if (events_.queued() >= MAX_QUEUED_ROOM_EVENTS && !warned_backlog_.exchange(true)) {
      vcam::log::get(LOG_TARGET)
          ->warn("livekit: {} room events wait for the relay; the oldest are dropped",
                 MAX_QUEUED_ROOM_EVENTS);
    }
    events_.push(std::move(event));
  }

  // The fixed part makes many tiny entries count too. Adding and removing must use this same
  // formula, or `metadata_bytes_` would drift from what the map holds.
  static std::size_t entry_bytes(const std::string& identity, const std::string& metadata) {
    return identity.size() + metadata.size() + METADATA_ENTRY_BYTES;
  }

  void remember(const std::string& identity, const std::string& metadata) {
    std::lock_guard lock(mutex_);
    // The old entry goes first, so a replacement is not counted twice and a known participant can
    // still be updated when the map is full. It also means that refused metadata leaves none, not
    // an outdated value.
    forget_locked(identity);
    if (metadata.empty()) return;  // none is what an unknown participant has
    if (metadata.size() > MAX_METADATA_BYTES || metadata_.size() >= MAX_KNOWN_PARTICIPANTS ||
        metadata_bytes_ + entry_bytes(identity, metadata) > MAX_ALL_METADATA_BYTES) {
      if (!warned_metadata_) {
        warned_metadata_ = true;
        vcam::log::get(LOG_TARGET)
            ->warn(
                "livekit: a participant's metadata ({} bytes, {} participants known) is past "
                "what a room keeps; it counts as none",
                metadata.size(), metadata_.size());
      }
      return;
    }
    metadata_bytes_ += entry_bytes(identity, metadata);
    metadata_.emplace(identity, metadata);
  }

  void forget(const std::string& identity) {
    std::lock_guard lock(mutex_);
    forget_locked(identity);
  }

  // The caller must hold `mutex_`, which is not recursive. The size is subtracted before the
  // erase, while `it` is still valid.
  void forget_locked(const std::string& identity) {
    const auto it = metadata_.find(identity);
    if (it == metadata_.end()) return;
    metadata_bytes_ -= entry_bytes(it->first, it->second);
    metadata_.erase(it);
  }

  // An unknown participant, one without metadata and one whose metadata was refused all look the
  // same here: an empty string.
  vcam::room::Participant participant(const std::string& identity) {
    std::lock_guard lock(mutex_);
    auto it = metadata_.find(identity);
    return {identity, it != metadata_.end() ? it->second : std::string()};
  }

  std::shared_ptr<FfiClient> ffi_;
  OwnedHandle room_;
  // Not used for requests here; held so that the local participant's handle lasts until `close` or
  // destruction.
  OwnedHandle local_;
  std::string name_;
  vcam::rt::Sender<RoomEvent> events_;
  std::atomic<bool> closed_ = false;
  std::mutex mutex_;
  std::map<std::string, std::string> metadata_;  // participant identity -> metadata
  std::size_t metadata_bytes_ = 0;               // what the entries cost (entry_bytes)
  bool warned_metadata_ = false;
  std::atomic<bool> warned_backlog_ = false;
};

}  // namespace

// Checks the library's description of a picture and wraps its planes without copying the pixels.
// On refusal `buffer` is dropped on return, so the caller has nothing to release.
std::optional<vcam::room::I420Picture> wrap_i420(const proto::VideoBufferInfo& info,
                                                 OwnedHandle buffer) {
  if (info.type() != proto::I420 || info.width() == 0 || info.height() == 0 ||
      info.components_size() != 3) {
    return std::nullopt;
  }
  const std::uint32_t w = info.width(), h = info.height();
  // Chroma planes are half size, rounded up: a 5x3 picture has 3x2 chroma planes.
  const std::uint64_t plane_w[3] = {w, (w + 1) / 2, (w + 1) / 2};
  const std::uint64_t plane_h[3] = {h, (h + 1) / 2, (h + 1) / 2};
  vcam::room::PlaneView planes[3];
  for (int i = 0; i < 3; ++i) {
    const auto& c = info.components(i);
    // The last row need not be padded to the full stride: 640x480 luma with stride 704 needs 704 *
    // 479 + 640 = 337856 bytes, not 337920. The product is computed in 64 bits so it cannot wrap,
    // and the stride's upper bound keeps the cast to `int` below in range.
    if (c.data_ptr() == 0 || c.stride() < plane_w[i] || c.stride() > 1u << 20 ||
        c.size() < std::uint64_t{c.stride()} * (plane_h[i] - 1) + plane_w[i]) {
      return std::nullopt;
    }
    planes[i] = {reinterpret_cast<const std::uint8_t*>(c.data_ptr()), static_cast<int>(c.stride())};
  }
  // Made for every picture on the library's thread and released on the relay's: recycled memory.
  auto owner = std::allocate_shared<OwnedHandle>(vcam::rt::RecyclingAllocator<OwnedHandle>(),
                                                 std::move(buffer));
  // The planes point into the library's memory, so `owner` travels with the picture and the
  // buffer's handle is dropped only when the last holder lets go.
  return vcam::room::I420Picture(w, h, planes[0], planes[1], planes[2], std::move(owner));
}

std::optional<vcam::room::AudioFrame> copy_audio(const proto::AudioFrameBufferInfo& info) {
  constexpr std::uint64_t MOST_SAMPLES = 48000 * 8;  // one second of 8 channels at 48 kHz
  // Counts samples over all channels, widened first so that two large 32-bit factors cannot wrap
  // past the limit. A 10 ms stereo frame at 48 kHz gives 2 * 480 = 960.
  const std::uint64_t count = std::uint64_t{info.num_channels()} * info.samples_per_channel();
  if (info.data_ptr() == 0 || info.num_channels() == 0 || info.sample_rate() == 0 || count == 0 ||
      count > MOST_SAMPLES) {
    return std::nullopt;
  }
  const auto* samples = reinterpret_cast<const std::int16_t*>(info.data_ptr());
  return vcam::room::AudioFrame{std::vector<std::int16_t>(samples, samples + count),
                                info.sample_rate(), info.num_channels()};
}

proto::FfiRequest LiveKitRoomClient::connect_request(const std::string& url,
                                                     const std::string& token, bool auto_subscribe,
                                                     const Settings& settings,
                                                     std::uint64_t async_id) {
  proto::FfiRequest request;
  auto* connect = request.mutable_connect();
  connect->set_url(url);
  connect->set_token(token);
  connect->set_request_async_id(async_id);
  auto* options = connect->mutable_options();
  options->set_auto_subscribe(auto_subscribe);
  // Checked first because `mutable_rtc_config` would mark the configuration as present even with
  // no servers to add. All the URLs go into a single server entry.
  if (!settings.ice_servers.empty()) {
    auto* server = options->mutable_rtc_config()->add_ice_servers();
    for (const auto& u : settings.ice_servers) server->add_urls(u);
  }
  // An unset setting leaves its field absent from the request instead of sending a zero.
  if (settings.join_retries) options->set_join_retries(*settings.join_retries);
  if (settings.connect_timeout_ms) options->set_connect_timeout_ms(*settings.connect_timeout_ms);
  return request;
}

// A refusal is only logged, so `connect` still returns the room.
void LiveKitRoomClient::ready_for_events(FfiClient& ffi, std::uint64_t room_handle) {
  proto::FfiRequest ready;
  ready.mutable_ready_for_room_event()->set_room_handle(room_handle);
  if (auto sent = ffi.request(ready); !sent) {
    vcam::log::get(LOG_TARGET)
        ->warn("livekit: room events may be held back: {}", sent.error().message);
  }
}

asio::awaitable<vcam::Expected<vcam::room::Connection>> LiveKitRoomClient::connect(
    std::string url, std::string token, vcam::room::RoomOptions options) {
  auto id = ffi_->next_async_id();
  auto request = connect_request(url, token, options.auto_subscribe, settings_, id);
  // Two failures are told apart: `call` itself failing, and a callback event that arrives but
  // reports that the connection was not made.
  auto answered = co_await ffi_->call(std::move(request), id);
  if (!answered) co_return std::unexpected(answered.error());
  const auto& callback = answered->event().connect();
  if (callback.has_error()) co_return vcam::fail(callback.error());
  const auto& result = callback.result();

  auto [sender, receiver] = vcam::rt::make_queue<RoomEvent>(MAX_QUEUED_ROOM_EVENTS);
  // Only the room's and the local participant's handles are taken; any others the answer carried
  // are dropped along with `answered`. The room gets a copy of the sender, and the receiver goes
  // to the caller.
  auto room = std::make_shared<LiveKitRoom>(
      ffi_, answered->handles.take(result.room().handle().id()),
      answered->handles.take(result.local_participant().handle().id()), result.room().info().name(),
      sender);
  // Done before the room is routed, so the first track event already finds its participant's
  // metadata, and this snapshot cannot overwrite a newer change.
  for (const auto& p : result.participants()) room->remember(p.participant().info());

  // Routing first, then tell the library it may send this room's events.
  const auto room_id = result.room().handle().id();
  // The route must not keep the room alive: a room nobody holds any more is gone (its destructor
  // removes the route), not kept joined by its own events.
  ffi_->route_room(room_id, [weak = std::weak_ptr<LiveKitRoom>(room)](Delivery& d) {
    if (auto alive = weak.lock()) alive->on_event(d);
  });
  ready_for_events(*ffi_, room_id);
  co_return vcam::room::Connection{room, std::move(receiver)};
}

}  // namespace lk
