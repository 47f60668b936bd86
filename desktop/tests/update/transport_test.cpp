// The updater's HTTPS against a loopback server that misbehaves on request, with a certificate
// authority made for the test.
#include "update/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "process.hpp"

namespace desktop::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A test authority, a certificate for 127.0.0.1 signed by it, and the server using it.
class HttpsServer {
 public:
  HttpsServer() : dir_(testproc::make_temp_dir("vantorel-https")) {
    const auto run = [&](const std::string& script) {
      testproc::capture({"sh", "-c", "cd '" + dir_.string() + "' && " + script + " 2>&1"});
    };
    run("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 "
        "-subj '/CN=Vantorel test authority'");
    run("openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr -subj "
        "/CN=127.0.0.1");
    run("printf 'subjectAltName=IP:127.0.0.1\\n' > ext && openssl x509 -req -in server.csr -CA "
        "ca.crt -CAkey ca.key -CAcreateserial -out server.crt -days 2 -extfile ext");
    fs::create_directories(dir_ / "files");
    std::ofstream(dir_ / "files/a") << "the description";
    server_ = std::make_unique<testproc::Process>(
        std::vector<std::string>{"python3", HTTPS_SERVER_SCRIPT, (dir_ / "server.crt").string(),
                                 (dir_ / "server.key").string(), (dir_ / "files").string()},
        (dir_ / "server.log").string());
    if (!testproc::eventually([&] { return port() != 0; }, 20s)) {
      throw std::runtime_error("the HTTPS server did not start:\n" + server_->output());
    }
  }
  ~HttpsServer() {
    server_.reset();
    fs::remove_all(dir_);
  }

  int port() const {
    const auto out = server_->output();
    const auto end = out.find('\n');
    return end == std::string::npos ? 0 : std::atoi(out.substr(0, end).c_str());
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port()) + path;
  }
  std::string ca() const { return (dir_ / "ca.crt").string(); }

 private:
  fs::path dir_;
  std::unique_ptr<testproc::Process> server_;
};

TEST(Transport, FetchesOverHttpsWithTheConfiguredAuthority) {
  HttpsServer server;
  TransferLimits limits{1024};
  limits.ca_file = server.ca();
  auto body = fetch_text(server.url("/files/a"), limits);
  ASSERT_TRUE(body) << body.error().message;
  EXPECT_EQ(*body, "the description");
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
  const std::string http_url = "http://127.0.0.1:" + std::to_string(server.port()) + "/files/a";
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
    const auto begin = std::chrono::steady_clock::now();
    auto body = fetch_text(c.url, limits);
    const auto took = std::chrono::steady_clock::now() - begin;
    ASSERT_FALSE(body);
    EXPECT_TRUE(body.error().message.starts_with(std::string(c.reason) + ": "))
        << body.error().message;
    EXPECT_LT(took, 15s) << "the bound is 6 s in all, 2 s without progress";
  }
}

}  // namespace
}  // namespace desktop::update
