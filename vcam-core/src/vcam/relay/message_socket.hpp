// The message socket between the app and its relay process (the "channel" of the protocol): one end
// of a SOCK_SEQPACKET socket pair on each side, made by the app and inherited by the relay, so
// there is nothing in the file system and no port. Each message is one JSON text of at most
// MAX_MESSAGE bytes; the socket keeps the boundaries, and a longer message is seen as such (the
// kernel says it was cut), never read in part. A peer that sends one, or anything that is not a
// JSON object, breaks the protocol.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vantorel/relay_protocol.hpp>

#include "vcam/expected.hpp"

namespace vcam::relay {

inline constexpr std::size_t MAX_MESSAGE = relay_protocol::MAX_MESSAGE;

// Why a message could not be received: told apart by `fault`; `message` is the display text
// ("the channel closed", "the peer broke the protocol: {what}"), `what` the protocol fault alone.
struct ReceiveError {
  enum class Fault { Closed, BrokeProtocol, Failed };
  Fault fault = Fault::Failed;
  std::string message;
  std::string what;
};
using Received = std::expected<nlohmann::ordered_json, ReceiveError>;

class MessageSocket {
 public:
  // Both ends, each closed on exec (the app clears the flag on the one it hands to the relay).
  static Expected<std::pair<MessageSocket, MessageSocket>> pair();
  explicit MessageSocket(int fd) noexcept : fd_(fd) {}
  MessageSocket(MessageSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  MessageSocket& operator=(MessageSocket&& other) noexcept;
  ~MessageSocket();

  [[nodiscard]] int fd() const { return fd_; }
  // Gives up the descriptor without closing it.
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }

  // Sends one message; fails for a message above the bound or a peer that is gone. Bytes of its
  // texts that are not UTF-8 are sent as U+FFFD.
  Expected<> send(const nlohmann::ordered_json& message) const;
  // Waits for the next message. Fails with Closed when the peer has closed its end (or the reading
  // side was shut down), BrokeProtocol for a message above the bound or one that is not a JSON
  // object, and Failed for an error of the socket.
  [[nodiscard]] Received receive() const;
  // The next message if one is waiting, else nothing; never waits (for a reader that waits for
  // the socket to become readable on its event loop).
  [[nodiscard]] std::optional<Received> receive_waiting() const;

 private:
  [[nodiscard]] std::optional<Received> receive_with(int flags) const;

  int fd_ = -1;
};

// What a received datagram of `size` bytes (`cut` when the kernel cut it to fit) says.
Received decode_message(const char* data, std::size_t size, bool cut);

// The error of a channel whose peer has closed it.
[[nodiscard]] ReceiveError channel_closed();

}  // namespace vcam::relay
