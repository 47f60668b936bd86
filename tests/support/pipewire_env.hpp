// A private PipeWire and WirePlumber for one test: a fresh runtime directory, both daemons started
// in it (WirePlumber under its own session bus unless asked otherwise), and XDG_RUNTIME_DIR
// pointing there for this process and every child it starts. Everything is stopped and removed when
// the object goes.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "support/process.hpp"

namespace testproc {

class PipeWireEnv {
 public:
  // Where WirePlumber's session bus comes from: a bus of its own, or the one in
  // DBUS_SESSION_BUS_ADDRESS (which the camera portal and a browser must share with it).
  enum class Bus { Own, Inherited };
  explicit PipeWireEnv(Bus bus = Bus::Own) : bus_(bus) {
    dir_ = make_temp_dir("vantorel-pw");
    previous_ = std::getenv("XDG_RUNTIME_DIR") != nullptr ? std::getenv("XDG_RUNTIME_DIR") : "";
    setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    unsetenv("PIPEWIRE_REMOTE");
    start();
  }
  ~PipeWireEnv() {
    pulse_.reset();
    wireplumber_.reset();
    pipewire_.reset();
    if (previous_.empty()) {
      unsetenv("XDG_RUNTIME_DIR");
    } else {
      setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // Starts PipeWire's PulseAudio server too (what clients of the PulseAudio API talk to), and waits
  // until it answers.
  void start_pulse() {
    // The server makes the runtime directory's "pulse" folder when a look finds none, and fails
    // with "File exists" when `pactl` below, a client of its own, made it in between. Made first,
    // it is only looked at.
    std::filesystem::create_directory(dir_ / "pulse");
    std::filesystem::permissions(dir_ / "pulse", std::filesystem::perms::owner_all);
    pulse_ = std::make_unique<Process>(std::vector<std::string>{"pipewire-pulse"},
                                       (dir_ / "pipewire-pulse.log").string());
    if (!eventually(
            [] {
              return capture({"pactl", "info"}).find("Server Name") != std::string::npos;
            },
            std::chrono::seconds(10), std::chrono::milliseconds(200))) {
      throw std::runtime_error("pipewire-pulse did not start:\n" + pulse_->output());
    }
  }

  // Stops WirePlumber: nodes still come and go, but nothing links them any more (as when the
  // session manager has hung or died).
  void stop_session_manager() { wireplumber_.reset(); }

  // Stops PipeWire and WirePlumber and starts them again, as after a crash or an update: every
  // client loses its connection and every node goes.
  void restart() {
    stop();
    start();
  }

  // Stops PipeWire and WirePlumber, leaving the runtime directory as before they started (as at
  // login, before the user's services run); `start` brings them up.
  void stop() {
    wireplumber_.reset();
    pipewire_.reset();
    std::error_code ignored;
    for (const char* stale :
         {"pipewire-0", "pipewire-0.lock", "pipewire-0-manager", "pipewire-0-manager.lock"}) {
      std::filesystem::remove(dir_ / stale, ignored);
    }
  }

  // The live graph's nodes, as pw-dump prints them.
  [[nodiscard]] static std::vector<nlohmann::json> nodes() {
    std::vector<nlohmann::json> out;
    auto dump = nlohmann::json::parse(capture({"pw-dump"}), nullptr, false);
    if (!dump.is_array()) return out;
    for (auto& o : dump) {
      if (o.value("type", "") == "PipeWire:Interface:Node") out.push_back(o);
    }
    return out;
  }

  void start() {
    pipewire_ = std::make_unique<Process>(std::vector<std::string>{"pipewire"},
                                          (dir_ / "pipewire.log").string());
    if (!eventually([&] { return std::filesystem::exists(dir_ / "pipewire-0"); },
                    std::chrono::seconds(10))) {
      throw std::runtime_error("pipewire did not start:\n" + pipewire_->output());
    }
    std::vector<std::string> wireplumber{"wireplumber"};
    if (bus_ == Bus::Own) wireplumber.insert(wireplumber.begin(), {"dbus-run-session", "--"});
    wireplumber_ = std::make_unique<Process>(wireplumber, (dir_ / "wireplumber.log").string());
    if (!eventually(
            [&] {
              return capture({"pw-cli", "ls", "Metadata"}).find("\"default\"") != std::string::npos;
            },
            std::chrono::seconds(15), std::chrono::milliseconds(200))) {
      throw std::runtime_error("wireplumber did not start:\n" + wireplumber_->output());
    }
  }

 private:
  Bus bus_;
  std::filesystem::path dir_;
  std::string previous_;
  std::unique_ptr<Process> pipewire_;
  std::unique_ptr<Process> wireplumber_;
  std::unique_ptr<Process> pulse_;
};

}  // namespace testproc
