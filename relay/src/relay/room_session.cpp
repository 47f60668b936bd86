#include "relay/room_session.hpp"

#include <algorithm>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "relay/audio_pump.hpp"
#include "relay/frame_pump.hpp"
#include "relay/sound_sync.hpp"
#include "vcam/log/log.hpp"
#include "vcam/runtime/task.hpp"

namespace vcam {

bool is_persona(const room::Participant& participant) {
  auto value = nlohmann::json::parse(participant.metadata, nullptr, /*allow_exceptions=*/false);
  if (!value.is_object()) return false;  // also the parser's "discarded" value for bad JSON
  auto role = value.find("role");
  return role != value.end() && role->is_string() &&
         role->get_ref<const std::string&>() == "persona";
}

namespace {

class RoomSession {
 public:
  RoomSession(asio::any_io_executor executor, std::shared_ptr<SinkSlot> sink,
              std::shared_ptr<AudioSink> audio_sink, std::shared_ptr<StatusPublisher> status,
              std::shared_ptr<const rt::MonotonicClock> clock, rt::CancelToken cancel)
      : executor_(std::move(executor)),
        sink_(std::move(sink)),
        audio_sink_(std::move(audio_sink)),
        status_(std::move(status)),
        clock_(std::move(clock)),
        cancel_(std::move(cancel)),
        log_(log::get(log::RELAY)) {}

  // Returns false when the room has ended.
  bool handle(room::RoomEvent& event) {
    return std::visit([this](auto& e) { return on(e); }, event);
  }

  void end_of_room() {
    drop_feed();
    sink_->idle();
    audio_sink_->idle();
    status_->publish(VcamStatus::idle());
  }

  // Cancels every pump of this room and waits until they have all returned.
  asio::awaitable<void> finish_pumps() {
    drop_feed();
    for (auto& pump : retired_) co_await pump.join();
    retired_.clear();
  }

 private:
  bool on(room::TrackSubscribed& e) {
    if (!is_persona(e.participant)) return true;
    if (e.track.kind == room::TrackKind::Audio && e.track.audio) {
      if (audio_tracks_.size() >= MAX_PERSONA_AUDIO_TRACKS) {
        log_->warn("vcam: persona audio {} not kept: {} tracks are already", e.publication.sid,
                   MAX_PERSONA_AUDIO_TRACKS);
        return true;
      }
      log_->info("vcam: persona audio subscribed ({})", e.publication.sid);
      audio_tracks_.push_back({e.publication.sid, e.participant.identity, e.track.audio});
      start_audio();
      return true;
    }
    if (e.track.kind != room::TrackKind::Video || !e.track.video) return true;
    log_->info("vcam: persona video subscribed ({})", e.publication.sid);
    drop_feed();
    auto pump_cancel = rt::CancelSource::child_of(cancel_);
    auto hold = std::make_shared<PictureHold>();
    auto pump = rt::spawn(
        asio::make_strand(executor_),
        pump_frames(e.track.video, sink_, status_, clock_, pump_cancel.token(), hold), pump_cancel);
    feed_.emplace(
        Feed{e.publication.sid, e.participant.identity, e.track.video, hold, std::move(pump)});
    start_audio();
    if (!audio_) audio_sink_->idle();  // a persona without sound: nothing of the last one stays
    return true;
  }

  bool on(room::TrackUnsubscribed& e) {
    track_gone(e.publication.sid);
    return true;
  }

  bool on(room::TrackUnpublished& e) {
    track_gone(e.publication.sid);
    return true;
  }

  bool on(room::Disconnected& e) {
    log_->warn("vcam: disconnected: {}", e.reason);
    return false;
  }

  bool on(room::OtherEvent&) { return true; }

  void track_gone(const std::string& sid) {
    std::erase_if(audio_tracks_, [&](const AudioTrack& t) { return t.sid == sid; });
    if (audio_ && audio_->sid == sid) {
      log_->info("vcam: persona audio gone");
      drop_audio();
      audio_sink_->idle();
      start_audio();  // the persona's next audio track, if it has one
    }
    if (!feed_ || feed_->sid != sid) return;
    log_->info("vcam: persona video gone");
    drop_feed();
    sink_->idle();
    audio_sink_->idle();
    status_->publish(VcamStatus::waiting_for_persona());
  }

  // The persona's sound goes with its picture: while a video is relayed, the first audio track
  // of the same participant feeds the microphone.
  void start_audio() {
    if (!feed_ || audio_) return;
    auto track = std::ranges::find(audio_tracks_, feed_->identity, &AudioTrack::identity);
    if (track == audio_tracks_.end()) return;
    auto pump_cancel = rt::CancelSource::child_of(cancel_);
    auto pump = rt::spawn(executor_, pump_audio(track->track, audio_sink_, pump_cancel.token()),
                          pump_cancel);
    auto sync_cancel = rt::CancelSource::child_of(cancel_);
    auto sync = rt::spawn(
        asio::make_strand(executor_),
        keep_in_step(track->track, feed_->video, audio_sink_, feed_->hold, sync_cancel.token()),
        sync_cancel);
    audio_.emplace(AudioFeed{track->sid, std::move(pump), std::move(sync)});
  }

  // Cancels the current pumps, if any, the audio's with the video's. A cancelled pump may still be
  // finishing a frame; it is kept until it has returned, so that the session can wait for it at
  // its end.
  void drop_feed() {
    drop_audio();
    if (!feed_) return;
    retire(feed_->pump);
    feed_.reset();
  }

  void drop_audio() {
    if (!audio_) return;
    retire(audio_->pump);
    retire(audio_->sync);
    audio_.reset();
    if (feed_) feed_->hold->set(std::chrono::microseconds(0));  // no sound to wait for
    audio_sink_->hold(std::chrono::microseconds(0));
  }

  void retire(rt::Task& pump) {
    std::erase_if(retired_, [](const rt::Task& t) { return t.finished(); });
    pump.cancel();
    retired_.push_back(std::move(pump));
  }

  struct Feed {
    std::string sid;
    std::string identity;
    std::shared_ptr<room::RemoteVideoTrack> video;
    std::shared_ptr<PictureHold> hold;  // how long the pump holds each picture for the sound
    rt::Task pump;
  };
  struct AudioTrack {
    std::string sid;
    std::string identity;
    std::shared_ptr<room::RemoteAudioTrack> track;
  };
  struct AudioFeed {
    std::string sid;
    rt::Task pump;
    rt::Task sync;  // keeps the picture in step with it
  };

  asio::any_io_executor executor_;
  std::shared_ptr<SinkSlot> sink_;
  std::shared_ptr<AudioSink> audio_sink_;
  std::shared_ptr<StatusPublisher> status_;
  std::shared_ptr<const rt::MonotonicClock> clock_;
  rt::CancelToken cancel_;
  std::shared_ptr<spdlog::logger> log_;
  std::optional<Feed> feed_;
  std::vector<AudioTrack> audio_tracks_;  // the persona's subscribed audio, in order of arrival
  std::optional<AudioFeed> audio_;
  std::vector<rt::Task> retired_;
};

}  // namespace

asio::awaitable<void> run_room(std::shared_ptr<room::Room> room, room::RoomEvents events,
                               std::shared_ptr<SinkSlot> sink,
                               std::shared_ptr<AudioSink> audio_sink,
                               std::shared_ptr<StatusPublisher> status,
                               std::shared_ptr<const rt::MonotonicClock> clock,
                               rt::CancelToken cancel) {
  RoomSession session(co_await asio::this_coro::executor, std::move(sink), std::move(audio_sink),
                      std::move(status), std::move(clock), cancel);
  for (;;) {
    auto event = co_await events.next(cancel);
    if (cancel.cancelled()) break;
    if (!event || !session.handle(*event)) {
      session.end_of_room();
      break;
    }
  }
  co_await session.finish_pumps();
  (void)room;  // held so the room lives as long as its session
}

}  // namespace vcam
