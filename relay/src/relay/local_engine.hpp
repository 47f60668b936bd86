// The engine of the relay program: the room client, the pumps and the sinks of this process.
#pragma once

#include <memory>

#include "relay/sink/audio_sink.hpp"
#include "relay/sink/sink_slot.hpp"
#include "vcam/relay/engine.hpp"
#include "vcam/relay/vcam.hpp"
#include "vcam/room/room.hpp"
#include "vcam/runtime/clock.hpp"

namespace vcam {

// The room client and the sinks of this process.
class LocalEngine final : public RelayEngine {
 public:
  // The engine owns `sink` for the rest of its life. The persona's sound goes to `audio` (nowhere
  // when it is null).
  LocalEngine(std::shared_ptr<room::RoomClient> client, std::unique_ptr<FrameSink> sink,
              std::shared_ptr<const rt::MonotonicClock> clock = std::make_shared<rt::SteadyClock>(),
              std::shared_ptr<AudioSink> audio = nullptr);

  // Joins with automatic subscription on and the client's other defaults kept; the error is the
  // client's own text.
  asio::awaitable<Expected<std::shared_ptr<JoinedSession>>> join(std::string ws_url,
                                                                 std::string token) override;
  void idle() override;

 private:
  std::shared_ptr<room::RoomClient> client_;
  std::shared_ptr<SinkSlot> sink_;
  std::shared_ptr<AudioSink> audio_;
  std::shared_ptr<const rt::MonotonicClock> clock_;
};

// A controller whose rooms are relayed in this process, over `client` (the relay's tests, the
// benchmarks, the demo).
[[nodiscard]] inline Vcam local_vcam(
    std::shared_ptr<room::RoomClient> client, std::unique_ptr<FrameSink> sink,
    std::shared_ptr<const rt::MonotonicClock> clock = std::make_shared<rt::SteadyClock>(),
    std::shared_ptr<AudioSink> audio = nullptr) {
  return Vcam(std::make_shared<LocalEngine>(std::move(client), std::move(sink), std::move(clock),
                                            std::move(audio)));
}

}  // namespace vcam
