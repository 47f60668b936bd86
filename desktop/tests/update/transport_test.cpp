// The updater's HTTPS against a loopback server that misbehaves on request, with a certificate
// authority made for the test.
#include "update/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "https_server.hpp"

namespace desktop::update {
namespace {

using namespace std::chrono_literals;
using testhttps::HttpsServer;

TEST(Transport, FetchesOverHttpsWithTheConfiguredAuthority) {
  HttpsServer server;
  TransferLimits limits{1024};
  // The test authority is unknown to the system, so without this file the connection would be
  // refused, as a case of the next test shows.
  limits.ca_file = server.ca();
  auto body = fetch_text(server.url("/files/a"), limits);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "the description");
  // A redirect that stays on https is followed, with the same authority and limits, and gives the
  // same body.
  auto redirected = fetch_text(server.url("/to-files/a"), limits);
  ASSERT_TRUE(redirected) << redirected.error().message;
  EXPECT_EQ(*redirected, "the description");
}

TEST(Transport, EveryFaultEndsTheTransferWithItsReasonWithinItsBound) {
  HttpsServer server;
  struct Case {
    const char* name;
    std::string url;
    std::size_t max_bytes;
    bool trust_test_authority;
    const char* reason;
  };
  // The same port is addressed with the other scheme, so the refusal has to come from the scheme
  // and not from an unreachable server.
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/a";
  // The unknown-authority case asks for an address that works in the test above; just the missing
  // `ca_file` differs. The two oversized bodies cover a length announced in advance and one that
  // can only be counted as it arrives.
  const Case cases[] = {
      {"plain http", http_url, 1024, true, INSECURE_TRANSPORT},
      {"redirect from https to http", server.url("/to-http"), 1024, true, INSECURE_TRANSPORT},
      {"certificate of an unknown authority", server.url("/files/a"), 1024, false, TLS_ERROR},
      {"server closes halfway", server.url("/cut"), 4096, true, DOWNLOAD_INCOMPLETE},
      {"connection reset halfway", server.url("/reset"), 4096, true, DOWNLOAD_INCOMPLETE},
      {"endless chunked body", server.url("/endless"), 1024 * 1024, true, TOO_LARGE},
      {"announced body over the cap", server.url("/big"), 1024 * 1024, true, TOO_LARGE},
      {"one byte a second", server.url("/trickle"), 4096, true, TIMEOUT},
      {"headers that never come", server.url("/late-headers"), 4096, true, TIMEOUT},
      {"not found", server.url("/status/404"), 4096, true, HTTP_STATUS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TransferLimits limits{c.max_bytes, 6s, 2s, 10};
    if (c.trust_test_authority) limits.ca_file = server.ca();
    // A steady clock, so that an adjustment of the system time cannot distort the measured
    // duration.
    const auto begin = std::chrono::steady_clock::now();
    auto body = fetch_text(c.url, limits);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().message.starts_with(std::string(c.reason) + ": "))
        << body.error().message;
    EXPECT_LT(took, 15s) << "the bound is 6 s in all, 2 s without progress";
  }
}

TEST(Transport, AStopCutsATransferThatIsWaitingOrFlowing) {
  HttpsServer server;
  // One path keeps the transfer waiting for headers, the other has bytes arriving, and a stop must
  // reach both.
  for (const char* path : {"/late-headers", "/trickle"}) {
    SCOPED_TRACE(path);
    vcam::rt::CancelSource stop;
    // Limits of 120 s and 60 s are far beyond the 10 s allowed below, so an early end can only
    // come from the stop.
    TransferLimits limits{4096, 120s, 60s};
    limits.ca_file = server.ca();
    limits.stop = stop.token();
    std::thread stopper([&stop] {
      std::this_thread::sleep_for(300ms);
      stop.cancel();
    });
    const auto begin = std::chrono::steady_clock::now();
    auto body = fetch_text(server.url(path), limits);
    const auto took = std::chrono::steady_clock::now() - begin;
    // Joined before the fatal assertion: returning with the thread still joinable would terminate
    // the whole test program.
    stopper.join();
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().message.starts_with(std::string(STOPPED) + ": "))
        << body.error().message;
    EXPECT_LT(took, 10s) << "the limits alone would have allowed 60 s";
  }
}

}  // namespace
}  // namespace desktop::update
