/*
 * Exercises MessageSocket over a connected pair: JSON written at one end is read at the other, and
 * broken or oversized messages are refused with fixed error texts. Well-formed traffic goes
 * through send and receive, while protocol breaches are written straight to the descriptor. Each
 * breach gets a fresh pair, so one refused message cannot affect the next case.
 */
#include "vcam/relay/message_socket.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>

namespace {

using vcam::relay::MAX_MESSAGE;
using vcam::relay::MessageSocket;

// Throws because gtest's ASSERT macros need a void function; the exception fails the calling test.
std::pair<MessageSocket, MessageSocket> ends() {
  auto pair = MessageSocket::pair();
  if (!pair) throw std::runtime_error(pair.error().message);
  return std::move(*pair);
}

TEST(RelayChannel, CarriesMessagesBothWaysWithTheirMembersInOrder) {
  auto [app, relay] = ends();
  nlohmann::ordered_json start{{"start", {{"url", "ws://127.0.0.1:7880"}, {"token", "t"}}}};
  ASSERT_TRUE(app.send(start));
  const auto got = relay.receive();
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(got->dump(), start.dump());
  nlohmann::ordered_json status{{"state", "error"}, {"message", "could not join"}};
  ASSERT_TRUE(relay.send(status));
  EXPECT_EQ(app.receive()->dump(), R"({"state":"error","message":"could not join"})");

  // A text that is not UTF-8 (a server's error, a participant's name) is carried, its bad bytes
  // replaced, instead of ending the relay.
  nlohmann::ordered_json bad{{"failed", {{"error", std::string("no room \xff\xfe\xc3(")}}}};
  ASSERT_TRUE(relay.send(bad));
  const auto replaced = app.receive();
  ASSERT_TRUE(replaced) << replaced.error().message;
  // Three replacement characters for three bad bytes: 0xC3 opens a two-byte sequence that "("
  // cannot continue, so "(" itself survives.
  EXPECT_EQ((*replaced)["failed"]["error"], "no room \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd(");
}

// What a peer may send that breaks the protocol, read as the socket hands it over.
TEST(RelayChannel, APeerThatBreaksTheProtocolIsToldApartFromOneThatCloses) {
  struct Case {
    const char* name;
    std::string raw;
    const char* error;
  };
  // The wrapper {"x":""} takes 8 bytes, so 65528 letters give exactly 65536; the first case below
  // has one letter more.
  const std::string largest = "{\"x\":\"" + std::string(MAX_MESSAGE - 8, 'a') + "\"}";
  ASSERT_EQ(largest.size(), MAX_MESSAGE);
  for (const auto& c :
       {Case{"one byte above the bound", "{\"x\":\"" + std::string(MAX_MESSAGE - 7, 'a') + "\"}",
             "the peer broke the protocol: a message above 65536 bytes"},
        Case{"far above it (cut by the kernel)", "{\"x\":\"" + std::string(100 * 1024, 'a') + "\"}",
             "the peer broke the protocol: a message above 65536 bytes"},
        Case{"not JSON",
             "{\"state\":", "the peer broke the protocol: a message that is not a JSON object"},
        Case{"JSON but no object", "[1,2]",
             "the peer broke the protocol: a message that is not a JSON object"},
        Case{"at the bound", largest, ""}}) {
    SCOPED_TRACE(c.name);
    auto [app, relay] = ends();
    // A raw send skips the sender's own size check, so the receiver has to catch the breach.
    ASSERT_EQ(::send(relay.fd(), c.raw.data(), c.raw.size(), 0), ssize_t(c.raw.size()));
    const auto got = app.receive();
    if (*c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, c.error);
    } else {
      ASSERT_TRUE(got) << got.error().message;
    }
  }
  auto [app, relay] = ends();
  // Replacing the socket closes its descriptor, which the other end reads as a close.
  relay = MessageSocket(-1);
  const auto closed = app.receive();
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().message, "the channel closed");
  EXPECT_FALSE(app.send({{"stop", true}})) << "the peer is gone";

  auto [a, b] = ends();
  // The text alone fills the bound, so with its wrapper the message is 65544 bytes.
  const auto above = a.send({{"x", std::string(MAX_MESSAGE, 'a')}});
  ASSERT_FALSE(above);
  EXPECT_NE(above.error().message.find("above the bound"), std::string::npos)
      << above.error().message;
}

}  // namespace
