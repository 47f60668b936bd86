/*
 * Carries JSON objects over a Unix socket pair, one datagram for each. Both ways of receiving go
 * through `receive_with`, differing only in the flags they pass, and the bytes read are judged by
 * `decode_message`. Failures come back as values; an empty optional means only that nothing could
 * be read without waiting. A socket object owns its descriptor, with -1 for none, so a moved-from
 * object closes nothing.
 */
#include "vcam/relay/message_socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace vcam::relay {

Expected<std::pair<MessageSocket, MessageSocket>> MessageSocket::pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    return fail(std::string("could not make the relay's channel: ") + std::strerror(errno));
  }
  return std::pair<MessageSocket, MessageSocket>(MessageSocket(fds[0]), MessageSocket(fds[1]));
}

MessageSocket& MessageSocket::operator=(MessageSocket&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

MessageSocket::~MessageSocket() {
  if (fd_ >= 0) ::close(fd_);
}

Expected<> MessageSocket::send(const nlohmann::ordered_json& message) const {
  // A text of the room's (a server's error, a participant's name) need not be UTF-8: bytes that are
  // not are sent as U+FFFD rather than ending the sender.
  const std::string text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Checked before sending, since the receiver takes a longer datagram as a breach of the
  // protocol. The size is that of the dumped text, replacements included.
  if (text.size() > MAX_MESSAGE) {
    return fail("a message of " + std::to_string(text.size()) + " bytes is above the bound of " +
                std::to_string(MAX_MESSAGE));
  }
  for (;;) {
    // MSG_NOSIGNAL makes a vanished peer an EPIPE error here instead of a SIGPIPE, which by
    // default ends the process.
    const ssize_t sent = ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(text.size())) return {};
    if (sent < 0 && errno == EINTR) continue;
    return fail(std::string("could not send to the peer: ") +
                (sent < 0 ? std::strerror(errno) : "cut short"));
  }
}

namespace {

std::unexpected<ReceiveError> broke(std::string what) {
  return std::unexpected(ReceiveError{ReceiveError::Fault::BrokeProtocol,
                                      "the peer broke the protocol: " + what, what});
}

}  // namespace

ReceiveError channel_closed() {
  return {ReceiveError::Fault::Closed, "the channel closed", {}};
}

Received MessageSocket::receive() const {
  for (;;) {
    if (auto message = receive_with(0)) return std::move(*message);
  }
}

std::optional<Received> MessageSocket::receive_waiting() const {
  return receive_with(MSG_DONTWAIT);
}

std::optional<Received> MessageSocket::receive_with(int flags) const {
  // One spare byte: a datagram of MAX_MESSAGE + 1 bytes arrives whole and fails the size check in
  // `decode_message`, while a longer one is cut and sets MSG_TRUNC.
  std::vector<char> buffer(MAX_MESSAGE + 1);
  for (;;) {
    iovec part{buffer.data(), buffer.size()};
    msghdr header{};
    header.msg_iov = &part;
    header.msg_iovlen = 1;
    const ssize_t got = ::recvmsg(fd_, &header, MSG_CMSG_CLOEXEC | flags);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return std::nullopt;
    if (got < 0) {
      return std::unexpected(
          ReceiveError{ReceiveError::Fault::Failed,
                       std::string("could not read from the peer: ") + std::strerror(errno),
                       {}});
    }
    // An empty datagram would also read as 0, but `send` makes none: even an empty object dumps as
    // two bytes.
    if (got == 0) return std::unexpected(channel_closed());
    return decode_message(buffer.data(), static_cast<std::size_t>(got),
                          (header.msg_flags & MSG_TRUNC) != 0);
  }
}

Received decode_message(const char* data, std::size_t size, bool cut) {
  if (cut || size > MAX_MESSAGE) {
    return broke("a message above " + std::to_string(MAX_MESSAGE) + " bytes");
  }
  // With exceptions off, malformed JSON gives a discarded value rather than a throw.
  auto message = nlohmann::ordered_json::parse(data, data + size, nullptr, false);
  if (message.is_discarded() || !message.is_object()) {
    return broke("a message that is not a JSON object");
  }
  return message;
}

}  // namespace vcam::relay
