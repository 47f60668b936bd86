// The channel between the app and its relay process: one end of a SOCK_SEQPACKET socket pair on
// each side, made by the app and inherited by the relay, so there is nothing in the file system and
// no port. Each message is one JSON text of at most MAX_MESSAGE bytes; the socket keeps the
// boundaries, and a longer message is seen as such (the kernel says it was cut), never read in
// part. A peer that sends one, or anything that is not a JSON object, breaks the protocol.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <utility>
#include <vantorel/relay_protocol.hpp>

#include "vcam/expected.hpp"

namespace vcam::relay {

inline constexpr std::size_t MAX_MESSAGE = relay_protocol::MAX_MESSAGE;

class Channel {
 public:
  // Both ends, each closed on exec (the app clears the flag on the one it hands to the relay).
  static Expected<std::pair<Channel, Channel>> pair();
  explicit Channel(int fd) noexcept : fd_(fd) {}
  Channel(Channel&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Channel& operator=(Channel&& other) noexcept;
  ~Channel();

  [[nodiscard]] int fd() const { return fd_; }
  // Gives up the descriptor without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Sends one message; fails for a message above the bound or a peer that is gone. Bytes of its
  // texts that are not UTF-8 are sent as U+FFFD.
  Expected<> send(const nlohmann::ordered_json& message) const;
  // Waits for the next message. Fails with "the channel closed" when the peer has closed its end,
  // and with a text starting "the peer broke the protocol: " for a message above the bound or one
  // that is not a JSON object.
  [[nodiscard]] Expected<nlohmann::ordered_json> receive() const;

 private:
  int fd_ = -1;
};

// What a received datagram of `size` bytes (`cut` when the kernel cut it to fit) says.
Expected<nlohmann::ordered_json> decode_message(const char* data, std::size_t size, bool cut);

}  // namespace vcam::relay
