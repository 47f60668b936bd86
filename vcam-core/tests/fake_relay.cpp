// A relay program for the relay-process tests: speaks the channel's protocol on descriptor 3 and
// then does what FAKE_RELAY says. It joins a room named "fake-<pid>" (so a test can find it), sends
// a 1280 x 720 stream's status once the app says go (a stop before it ends it), and then:
//   serve        waits for stop and ends as a relay that was told to stop
//   room-ends    ends at once as a relay whose room ended
//   told-to-stop ends at once as a relay that was told to stop (by a SIGTERM from outside)
//   abort        aborts, as a library panic would
//   exit-3       ends with 3
//   oversize     sends a message above the bound, then waits
//   not-status   sends a message that is not a status, then waits
//   flood        sends 20000 statuses as fast as it can, the last one 640 x 480, and ends as a
//                relay whose room ended
//   deaf         ignores stop and waits for good
// or, before answering start:
//   refuse       answers failed "no such room" and ends with 0
//   die-early    ends with 4 without a word
//   silent       never answers
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <string_view>

#include "vcam/relay/message_socket.hpp"
#include "vcam/relay/relay_process.hpp"
#include "vcam/relay/status.hpp"

int main() {
  const vcam::relay::MessageSocket channel(relay_protocol::CHANNEL_FD);
  const char* what_env = std::getenv("FAKE_RELAY");
  const std::string_view what = what_env ? what_env : "serve";
  auto start = channel.receive();
  namespace rp = relay_protocol;
  if (!start || !start->contains(rp::START)) return 9;
  if (what == "die-early") return 4;
  if (what == "silent") {
    for (;;) pause();
  }
  if (what == "refuse") {
    (void)channel.send({{rp::FAILED, {{rp::ERROR, "no such room"}}}});
    return 0;
  }
  if (what == "joined-wrong-type") {
    (void)channel.send({{rp::JOINED, {{rp::ROOM, 42}}}});
    for (;;) pause();
  }
  if (what == "slow-join") ::usleep(800'000);
  (void)channel.send({{rp::JOINED, {{rp::ROOM, "fake-" + std::to_string(getpid())}}}});
  if (auto go = channel.receive(); !go || !go->contains(rp::GO)) return rp::EXIT_STOPPED;
  (void)channel.send({{rp::STATUS, vcam::VcamStatus::streaming(1280, 720).to_json()}});
  if (what == "status-wrong-type") {
    (void)channel.send(
        {{rp::STATUS, {{"state", "streaming"}, {"source_width", "wide"}, {"source_height", 720}}}});
  }
  if (what == "room-ends") {
    (void)channel.send({{rp::STATUS, vcam::VcamStatus::waiting_for_persona().to_json()}});
    return rp::EXIT_ROOM_ENDED;
  }
  if (what == "told-to-stop") return rp::EXIT_STOPPED;
  if (what == "abort") std::abort();
  if (what == "exit-3") return 3;
  if (what == "oversize") {
    (void)::send(channel.fd(), std::string(vcam::relay::MAX_MESSAGE + 10, ' ').data(),
                 vcam::relay::MAX_MESSAGE + 10, 0);
  }
  if (what == "not-status") (void)channel.send({{"streaming", true}});
  if (what == "flood") {
    for (int i = 0; i < 20000; ++i) {
      (void)channel.send({{rp::STATUS, vcam::VcamStatus::streaming(1280 + i % 2, 720).to_json()}});
    }
    (void)channel.send({{rp::STATUS, vcam::VcamStatus::streaming(640, 480).to_json()}});
    return rp::EXIT_ROOM_ENDED;
  }
  for (;;) {
    auto message = channel.receive();
    if (what == "deaf") {
      pause();
      continue;
    }
    if (!message || message->contains(rp::STOP)) return rp::EXIT_STOPPED;
  }
}
