/*
 * Builds protobuf requests for the LiveKit library, sends them through the shared FfiClient and
 * keeps the returned handles as members. Setup runs in layers: join yields the room and local
 * participant, a publish method makes a source and a track fed by it, and the private publish
 * attaches that track to the participant. Captured pictures and samples go to the source, not the
 * track, so capturing fails until the matching source exists. Connecting, publishing,
 * unpublishing, audio capture and disconnecting carry an async id and are awaited with call;
 * creating sources or tracks and capturing video use request, which returns its response directly.
 */
#include "livekit/publisher.hpp"

namespace lk {
namespace {

// Both the source made in publish_audio and the buffers sent by capture_audio take their format
// from these two constants, so changing one also changes what callers must pass as samples.
constexpr std::uint32_t AUDIO_RATE = 48000;
constexpr std::uint32_t AUDIO_CHANNELS = 1;
// What the library may hold of captured audio before a capture waits for room: a publisher that
// keeps time (the simulator) stays far below it, so it adds no delay.
constexpr std::uint32_t AUDIO_QUEUE_MS = 100;

}  // namespace

vcam::Expected<proto::VideoBufferInfo> describe_i420(const I420Frame& f) {
  // The upper bound also keeps width + 1 and height + 1 below from wrapping round to zero.
  if (f.width == 0 || f.height == 0 || f.width > 16384 || f.height > 16384) {
    return vcam::fail("picture size out of range");
  }
  // Chroma planes are half size rounded up, so an odd picture keeps its last column and row: 641 x
  // 481 gives 321 x 241.
  const std::uint32_t cw = (f.width + 1) / 2, ch = (f.height + 1) / 2;
  struct Plane {
    const std::uint8_t* data;
    std::uint32_t stride, min_stride, rows;
  };
  const Plane planes[3] = {
      {f.y, f.stride_y, f.width, f.height}, {f.u, f.stride_u, cw, ch}, {f.v, f.stride_v, cw, ch}};
  proto::VideoBufferInfo info;
  info.set_type(proto::I420);
  info.set_width(f.width);
  info.set_height(f.height);
  info.set_data_ptr(reinterpret_cast<std::uint64_t>(f.y));
  for (const auto& p : planes) {
    if (p.data == nullptr) return vcam::fail("missing plane");
    if (p.stride < p.min_stride) return vcam::fail("plane stride shorter than its row");
    auto* c = info.add_components();
    c->set_data_ptr(reinterpret_cast<std::uint64_t>(p.data));
    c->set_stride(p.stride);
    // Padding counts, even after the last row: a 640 x 480 picture with a Y stride of 704 gives
    // 704 x 480 = 337920 bytes, and the caller's plane must really hold that many.
    c->set_size(std::uint32_t{p.stride} * p.rows);  // exactly stride x rows, as the library checks
  }
  return info;
}

asio::awaitable<vcam::Expected<std::unique_ptr<LocalRoom>>> LocalRoom::join(
    std::shared_ptr<FfiClient> ffi, std::string url, std::string token,
    LiveKitRoomClient::Settings settings) {
  // The same id goes into the request and to call, which pairs the library's later event with this
  // wait.
  auto id = ffi->next_async_id();
  auto answered =
      co_await ffi->call(LiveKitRoomClient::connect_request(url, token, false, settings, id), id);
  // Two kinds of failure are passed on: the call itself failing, as after a panic of the library,
  // and an answer that carries an error.
  if (!answered) co_return std::unexpected(answered.error());
  const auto& callback = answered->event().connect();
  if (callback.has_error()) co_return vcam::fail(callback.error());
  const auto& result = callback.result();
  const auto room_id = result.room().handle().id();
  // The simulator reads no room events; the dispatcher drops their handles.
  LiveKitRoomClient::ready_for_events(*ffi, room_id);
  // Taking the two handles out of the answer lets them outlive it. The constructor is private, so
  // make_unique could not be used here.
  co_return std::unique_ptr<LocalRoom>(
      new LocalRoom(ffi, answered->handles.take(room_id),
                    answered->handles.take(result.local_participant().handle().id())));
}

// Sends no disconnect request; that is the job of leave. Members go in reverse order of
// declaration, so tracks are dropped before their sources, the room after the participant, and the
// client last.
LocalRoom::~LocalRoom() = default;

asio::awaitable<vcam::Expected<std::string>> LocalRoom::publish(std::uint64_t track_handle,
                                                                proto::TrackSource source) {
  proto::FfiRequest request;
  auto id = ffi_->next_async_id();
  auto* publish = request.mutable_publish_track();
  publish->set_local_participant_handle(local_.id());
  publish->set_track_handle(track_handle);
  publish->set_request_async_id(id);
  auto* options = publish->mutable_options();
  options->set_source(source);
  if (!stream_.empty()) options->set_stream(stream_);
  // Only the camera track has its codec and simulcast fixed; tracks from publish_another_video
  // arrive as SOURCE_UNKNOWN and keep the library's defaults.
  if (source == proto::SOURCE_CAMERA) {
    options->set_video_codec(proto::VP8);
    options->set_simulcast(false);
  }
  auto answered = co_await ffi_->call(std::move(request), id);
  if (!answered) co_return std::unexpected(answered.error());
  const auto& callback = answered->event().publish_track();
  if (callback.has_error()) co_return vcam::fail(callback.error());
  std::string sid = callback.publication().info().sid();
  // The publication's handle stays here until leave or destruction, even if its sid is unpublished
  // earlier.
  publications_.push_back(answered->handles.take(callback.publication().handle().id()));
  co_return sid;
}

asio::awaitable<vcam::Expected<std::string>> LocalRoom::publish_video(std::uint32_t width,
                                                                      std::uint32_t height) {
  // Source and track are made once. A later call, say after unpublish, publishes the same track
  // again under a new publication and ignores its width and height.
  if (!video_track_) {
    proto::FfiRequest source;
    source.mutable_new_video_source()->set_type(proto::VIDEO_SOURCE_NATIVE);
    source.mutable_new_video_source()->mutable_resolution()->set_width(width);
    source.mutable_new_video_source()->mutable_resolution()->set_height(height);
    auto made = ffi_->request(source);
    if (!made) co_return std::unexpected(made.error());
    video_source_ = made->handles.take(made->response.new_video_source().source().handle().id());

    proto::FfiRequest track;
    track.mutable_create_video_track()->set_name("camera");
    track.mutable_create_video_track()->set_source_handle(video_source_.id());
    auto created = ffi_->request(track);
    if (!created) co_return std::unexpected(created.error());
    video_track_ =
        created->handles.take(created->response.create_video_track().track().handle().id());
  }
  co_return co_await publish(video_track_.id(), proto::SOURCE_CAMERA);
}

asio::awaitable<vcam::Expected<std::string>> LocalRoom::publish_another_video() {
  if (!video_source_) co_return vcam::fail("no video source");
  proto::FfiRequest track;
  // The camera track counts as the first, so with no extra tracks yet the name is 0 + 2,
  // "camera-2". The number moves on only once a track has been created.
  track.mutable_create_video_track()->set_name("camera-" +
                                               std::to_string(more_video_tracks_.size() + 2));
  track.mutable_create_video_track()->set_source_handle(video_source_.id());
  auto created = ffi_->request(track);
  if (!created) co_return std::unexpected(created.error());
  more_video_tracks_.push_back(
      created->handles.take(created->response.create_video_track().track().handle().id()));
  co_return co_await publish(more_video_tracks_.back().id(), proto::SOURCE_UNKNOWN);
}

asio::awaitable<vcam::Expected<std::string>> LocalRoom::publish_audio() {
  if (!audio_track_) {
    proto::FfiRequest source;
    auto* s = source.mutable_new_audio_source();
    s->set_type(proto::AUDIO_SOURCE_NATIVE);
    s->set_sample_rate(AUDIO_RATE);
    s->set_num_channels(AUDIO_CHANNELS);
    s->set_queue_size_ms(AUDIO_QUEUE_MS);
    // Called for its side effect: it marks the options message as present, with its fields at
    // their defaults.
    s->mutable_options();
    auto made = ffi_->request(source);
    if (!made) co_return std::unexpected(made.error());
    audio_source_ = made->handles.take(made->response.new_audio_source().source().handle().id());

    proto::FfiRequest track;
    track.mutable_create_audio_track()->set_name("microphone");
    track.mutable_create_audio_track()->set_source_handle(audio_source_.id());
    auto created = ffi_->request(track);
    if (!created) co_return std::unexpected(created.error());
    audio_track_ =
        created->handles.take(created->response.create_audio_track().track().handle().id());
  }
  co_return co_await publish(audio_track_.id(), proto::SOURCE_MICROPHONE);
}

asio::awaitable<vcam::Expected<>> LocalRoom::capture_audio(std::span<const std::int16_t> samples) {
  if (!audio_source_) co_return vcam::fail("no audio source");
  // Nothing to send counts as success, without a round trip to the library.
  if (samples.empty()) co_return vcam::Expected<>{};
  proto::FfiRequest request;
  auto id = ffi_->next_async_id();
  auto* capture = request.mutable_capture_audio_frame();
  capture->set_source_handle(audio_source_.id());
  capture->set_request_async_id(id);
  auto* buffer = capture->mutable_buffer();
  buffer->set_data_ptr(reinterpret_cast<std::uint64_t>(samples.data()));
  buffer->set_num_channels(AUDIO_CHANNELS);
  buffer->set_sample_rate(AUDIO_RATE);
  // With one channel, 480 samples stay 480 per channel, which is 10 ms at 48 kHz.
  buffer->set_samples_per_channel(static_cast<std::uint32_t>(samples.size() / AUDIO_CHANNELS));
  // The library reads the samples until it answers: they stay the caller's until then.
  auto answered = co_await ffi_->call(std::move(request), id);
  if (!answered) co_return std::unexpected(answered.error());
  if (answered->event().capture_audio_frame().has_error()) {
    co_return vcam::fail(answered->event().capture_audio_frame().error());
  }
  co_return vcam::Expected<>{};
}

asio::awaitable<vcam::Expected<>> LocalRoom::unpublish(std::string sid) {
  proto::FfiRequest request;
  auto id = ffi_->next_async_id();
  auto* unpublish = request.mutable_unpublish_track();
  unpublish->set_local_participant_handle(local_.id());
  unpublish->set_track_sid(sid);
  // The track is kept running because publish_video and publish_audio reuse the stored track
  // handle when called again.
  unpublish->set_stop_on_unpublish(false);
  unpublish->set_request_async_id(id);
  auto answered = co_await ffi_->call(std::move(request), id);
  if (!answered) co_return std::unexpected(answered.error());
  if (answered->event().unpublish_track().has_error()) {
    co_return vcam::fail(answered->event().unpublish_track().error());
  }
  co_return vcam::Expected<>{};
}

// Needs no coroutine, as no later event is awaited. The planes are passed by address, so they must
// stay valid at least until this returns.
vcam::Expected<> LocalRoom::capture(const I420Frame& frame) {
  if (!video_source_) return vcam::fail("no video source");
  auto info = describe_i420(frame);
  if (!info) return std::unexpected(info.error());
  proto::FfiRequest request;
  auto* capture = request.mutable_capture_video_frame();
  capture->set_source_handle(video_source_.id());
  *capture->mutable_buffer() = std::move(*info);
  capture->set_timestamp_us(0);
  capture->set_rotation(proto::VIDEO_ROTATION_0);
  auto sent = ffi_->request(request);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

asio::awaitable<void> LocalRoom::leave() {
  // An empty handle means an earlier leave has finished, so calling again does nothing.
  if (!room_) co_return;
  proto::FfiRequest request;
  auto id = ffi_->next_async_id();
  request.mutable_disconnect()->set_room_handle(room_.id());
  request.mutable_disconnect()->set_request_async_id(id);
  (void)co_await ffi_->call(std::move(request), id);
  // Handles are dropped only after the disconnect has been answered, and also when it failed,
  // since its result is ignored. Dependents go first: publications, tracks, sources, then the
  // participant and the room.
  publications_.clear();
  more_video_tracks_.clear();
  video_track_.reset();
  audio_track_.reset();
  video_source_.reset();
  audio_source_.reset();
  local_.reset();
  room_.reset();
}

}  // namespace lk
