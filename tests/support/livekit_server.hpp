// A real LiveKit server for one test, on 127.0.0.1 only: explicit node IP, loopback candidates, no
// public STUN handed to clients (a loopback entry stands in its place), ICE over TCP off. Ports are
// chosen free; the server is stopped when the object goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "support/process.hpp"

namespace testproc {

inline int free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

class LiveKitServer {
 public:
  explicit LiveKitServer(const std::string& binary) {
    dir_ = make_temp_dir("vantorel-livekit");
    port_ = free_port(SOCK_STREAM);
    udp_port_ = free_port(SOCK_DGRAM);
    std::ifstream in(LIVEKIT_CONFIG_TEMPLATE);
    std::string config((std::istreambuf_iterator<char>(in)), {});
    for (auto [key, value] : {std::pair{"@PORT@", port_}, {"@UDP_PORT@", udp_port_}}) {
      for (auto at = config.find(key); at != std::string::npos; at = config.find(key)) {
        config.replace(at, std::string_view(key).size(), std::to_string(value));
      }
    }
    std::ofstream(dir_ / "livekit.yaml") << config;
    start(binary);
  }
  ~LiveKitServer() {
    process_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  [[nodiscard]] int port() const { return port_; }
  void kill_now() { process_->kill_now(); }
  // After kill_now: the same server again, on the same ports, with no rooms.
  void restart() {
    process_.reset();
    start(binary_);
  }
  [[nodiscard]] std::string log() const { return process_->output(); }
  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

 private:
  void start(const std::string& binary) {
    binary_ = binary;
    process_ = std::make_unique<Process>(
        std::vector<std::string>{binary, "--config", (dir_ / "livekit.yaml").string()},
        (dir_ / "server.log").string());
    if (!eventually([&] { return accepts(port_); }, std::chrono::seconds(20))) {
      throw std::runtime_error("livekit-server did not start:\n" + process_->output());
    }
  }

  std::string binary_;
  std::filesystem::path dir_;
  int port_ = 0, udp_port_ = 0;
  std::unique_ptr<Process> process_;
};

}  // namespace testproc
