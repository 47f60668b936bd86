// vantorel-relay: relays one session for the app, in a process of its own. The app starts it with
// its end of the channel as descriptor 3 and sends what to join over it; the program ends with the
// session. It holds the room client over the LiveKit core and the camera's and microphone's
// writers, so what the core keeps of a room goes with the process, and a crash there is the relay's
// alone.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vantorel/own_pipewire.hpp>

#include "config/build_settings.hpp"
#include "livekit/livekit_room_client.hpp"
#include "relay/local_engine.hpp"
#include "relay/pipewire/platform_sink.hpp"
#include "relay/relay_service.hpp"
#include "vcam/log/log.hpp"
#include "vcam/relay/message_socket.hpp"

namespace {

// Stands in for the room client when its library cannot be loaded: the join fails with the reason.
class UnavailableRoomClient final : public vcam::room::RoomClient {
 public:
  explicit UnavailableRoomClient(std::string reason) : reason_(std::move(reason)) {}
  asio::awaitable<vcam::Expected<vcam::room::Connection>> connect(
      std::string, std::string, vcam::room::RoomOptions) override {
    co_return vcam::fail(reason_);
  }

 private:
  std::string reason_;
};

std::shared_ptr<vcam::room::RoomClient> room_client() {
  auto ffi = lk::FfiClient::start();
  if (ffi) {
    lk::LiveKitRoomClient::Settings settings;
    settings.connect_timeout_ms = relay_protocol::CONNECT_TIMEOUT_MS;
    settings.join_retries = relay_protocol::JOIN_RETRIES;
    return std::make_shared<lk::LiveKitRoomClient>(std::move(*ffi), std::move(settings));
  }
  vcam::log::get(vcam::log::RELAY)->error("{}", ffi.error().message);
  return std::make_shared<UnavailableRoomClient>(ffi.error().message);
}

std::unique_ptr<vcam::FrameSink> frame_sink() {
  auto sink = vcam::platform_sink();
  if (sink) return std::move(*sink);
  vcam::log::get(vcam::log::RELAY)->error("virtual camera unavailable: {}", sink.error().message);
  return std::make_unique<vcam::NullSink>();
}

// Builds made for tests end the relay as a library panic would, with abort(), once it publishes
// the state named by VANTOREL_TEST_RELAY_ABORT_AT; a release ignores the variable.
std::function<void(const vcam::VcamStatus&)> test_abort() {
  if (!desktop::build::DEV_SETTINGS) return {};
  const char* at = std::getenv("VANTOREL_TEST_RELAY_ABORT_AT");
  if (!at || !*at) return {};
  return [state = std::string(at)](const vcam::VcamStatus& status) {
    if (status.name() == state) std::abort();
  };
}

// SIGTERM (a logout ends every program of the user; the app's death sends it too) is a stop: the
// channel's reading side is shut, so the session leaves its room as at "stop", and the relay ends
// with the status of a stop. Leaving has the app's stop limit; after it the alarm ends the relay.
void on_terminate(int) {
  ::shutdown(relay_protocol::CHANNEL_FD, SHUT_RD);
  ::alarm(relay_protocol::STOP_LIMIT_MS / 1000);
}

// Before any thread starts: every thread inherits the dispositions.
void route_signals() {
  // Ctrl+C in the app's terminal is the app's question to ask ("Quit Vantorel?"), not the relay's
  // end (the relay also has a session and process group of its own).
  std::signal(SIGINT, SIG_IGN);
  struct sigaction action {};
  action.sa_handler = on_terminate;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &action, nullptr);
  // The app's death is a SIGTERM too, so that the room is left then as well.
  prctl(PR_SET_PDEATHSIG, SIGTERM);
}

}  // namespace

int main() {
  route_signals();
  struct stat handed {};
  if (fstat(relay_protocol::CHANNEL_FD, &handed) != 0 || !S_ISSOCK(handed.st_mode)) {
    std::fprintf(stderr, "vantorel-relay is started by Vantorel, which hands it its channel\n");
    return 2;
  }
  own_pipewire::pin_remote();  // before any thread: it may change the environment
  vcam::log::init_from_env();
  vcam::connect_pipewire();  // while the room is joined
  int status = 0;
  {
    vcam::rt::Runtime runtime(2);
    vcam::LocalEngine engine(room_client(), frame_sink(), std::make_shared<vcam::rt::SteadyClock>(),
                             vcam::platform_audio_sink());
    const vcam::relay::MessageSocket channel(relay_protocol::CHANNEL_FD);
    status = vcam::relay::serve_session(channel, engine, runtime, test_abort());
    runtime.shutdown();
  }
  return status;
}
