// A loopback HTTPS server for the updater's tests: a test authority, a certificate for 127.0.0.1
// signed by it, and https_server.py serving `files()` (and misbehaving on request).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "support/process.hpp"

namespace testhttps {

namespace fs = std::filesystem;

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
    if (!testproc::eventually([&] { return port() != 0; }, std::chrono::seconds(20))) {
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
  // The paths asked for so far, one per line.
  std::string requests() const {
    const auto out = server_->output();
    const auto end = out.find('\n');
    return end == std::string::npos ? std::string() : out.substr(end + 1);
  }
  // What /files/NAME serves.
  fs::path files() const { return dir_ / "files"; }

 private:
  fs::path dir_;
  std::unique_ptr<testproc::Process> server_;
};

}  // namespace testhttps
