/*
 * Connects to a room and wraps the connection, with the engine's sinks and clock, in a session
 * that relays it through `run_room`. The sinks are made once and shared by the engine and its
 * sessions, so they last until the last holder lets go. A session comes from a successful `join`,
 * is run once and is then closed.
 */
#include "relay/local_engine.hpp"

#include <utility>

#include "relay/room_session.hpp"

namespace vcam {

namespace {

class LocalSession final : public JoinedSession {
 public:
  LocalSession(room::Connection connection, std::shared_ptr<SinkSlot> sink,
               std::shared_ptr<AudioSink> audio, std::shared_ptr<const rt::MonotonicClock> clock)
      : room_(std::move(connection.room)),
        events_(std::move(connection.events)),
        sink_(std::move(sink)),
        audio_(std::move(audio)),
        clock_(std::move(clock)) {}

  std::string room_name() const override { return room_->name(); }

  // Moves the event stream out, so a second call would get a moved-from one. The room is only
  // shared, which keeps `room_name` and `close` usable.
  asio::awaitable<void> run(std::shared_ptr<StatusPublisher> status,
                            rt::CancelToken cancel) override {
    return run_room(room_, std::move(events_), sink_, audio_, std::move(status), clock_,
                    std::move(cancel));
  }

  asio::awaitable<void> close() override { (void)co_await room_->close(); }

 private:
  std::shared_ptr<room::Room> room_;
  room::RoomEvents events_;
  std::shared_ptr<SinkSlot> sink_;
  std::shared_ptr<AudioSink> audio_;
  std::shared_ptr<const rt::MonotonicClock> clock_;
};

}  // namespace

// A null `audio` becomes a NullAudioSink, so `idle` can call through `audio_` without a check.
LocalEngine::LocalEngine(std::shared_ptr<room::RoomClient> client, std::unique_ptr<FrameSink> sink,
                         std::shared_ptr<const rt::MonotonicClock> clock,
                         std::shared_ptr<AudioSink> audio)
    : client_(std::move(client)),
      sink_(std::make_shared<SinkSlot>(std::move(sink))),
      audio_(audio ? std::move(audio) : std::make_shared<NullAudioSink>()),
      clock_(std::move(clock)) {}

asio::awaitable<Expected<std::shared_ptr<JoinedSession>>> LocalEngine::join(std::string ws_url,
                                                                            std::string token) {
  auto options = client_->default_options();
  options.auto_subscribe = true;
  auto connected = co_await client_->connect(std::move(ws_url), std::move(token), options);
  // Only the message of the client's error is carried over.
  if (!connected) co_return fail(std::move(connected.error().message));
  co_return std::make_shared<LocalSession>(std::move(*connected), sink_, audio_, clock_);
}

void LocalEngine::idle() {
  sink_->idle();
  audio_->idle();
}

}  // namespace vcam
