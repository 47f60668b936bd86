#include "camera/camera_daemon.hpp"

#include <spa/utils/result.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vantorel/own_pipewire_connect.hpp>

namespace camera {

CameraDaemon::CameraDaemon(pw_loop* loop, Placeholder placeholder)
    : loop_(loop), placeholder_(std::move(placeholder)) {
  // Reaching PipeWire is what adding the device is here; publishing a node is adding a stream.
  context_ = pw_context_new(loop, nullptr, 0);
  if (context_ == nullptr) {
    throw std::runtime_error(
        std::string("addDevice failed: could not create a PipeWire context: ") +
        std::strerror(errno));
  }
  try {
    reconnect_ = pw_loop_add_timer(loop_, on_reconnect, this);
    if (reconnect_ == nullptr) {
      throw std::runtime_error(std::string("addDevice failed: could not create a timer: ") +
                               std::strerror(errno));
    }
    if (connect_core()) {
      publish();
    } else {
      // At login the daemon may start before the user's PipeWire: wait for it as after a restart.
      std::fprintf(stderr,
                   "io.vantorel.desktop.camera: no PipeWire yet (could not connect to PipeWire: "
                   "%s); waiting for it\n",
                   no_core_.c_str());
      reconnect_in(RECONNECT_EVERY);
    }
  } catch (...) {
    // Nothing may outlive the loop it was made on: the caller destroys the loop next.
    release();
    throw;
  }
}

bool CameraDaemon::connect_core() {
  core_ = own_pipewire::connect(context_, &no_core_);
  if (core_ == nullptr) return false;
  static const pw_core_events CORE_EVENTS{.version = PW_VERSION_CORE_EVENTS,
                                          .error = on_core_error};
  pw_core_add_listener(core_, &core_listener_, &CORE_EVENTS, this);
  return true;
}

void CameraDaemon::connect() {
  if (!connect_core()) {
    throw std::runtime_error("addDevice failed: could not connect to PipeWire: " + no_core_);
  }
  publish();
}

void CameraDaemon::publish() {
  output_ = std::make_unique<OutputNode>(core_, loop_, placeholder_, newest_);
  input_ = std::make_unique<InputNode>(core_, newest_, *output_);
  microphone_ = std::make_unique<MicrophoneNode>(core_);
}

void CameraDaemon::disconnect() {
  microphone_.reset();
  input_.reset();  // the newest picture goes with it
  output_.reset();
  if (core_ != nullptr) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
  }
  core_ = nullptr;
}

void CameraDaemon::release() {
  disconnect();
  if (reconnect_ != nullptr) pw_loop_destroy_source(loop_, reconnect_);
  reconnect_ = nullptr;
  if (context_ != nullptr) pw_context_destroy(context_);
  context_ = nullptr;
}

CameraDaemon::~CameraDaemon() {
  release();
}

void CameraDaemon::reconnect_in(std::chrono::milliseconds delay) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count();
  timespec value{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  timespec once{0, 0};
  pw_loop_update_timer(loop_, reconnect_, &value, &once, false);
}

void CameraDaemon::on_core_error(void* data, uint32_t id, int, int res, const char* message) {
  auto* self = static_cast<CameraDaemon*>(data);
  // Only a lost connection is the core's end; other errors belong to one object.
  if (id != PW_ID_CORE || res != -EPIPE || self->reconnect_ == nullptr) return;
  std::fprintf(stderr, "io.vantorel.desktop.camera: lost PipeWire (%s); connecting again\n",
               message != nullptr ? message : spa_strerror(res));
  // Not from inside the core's own callback: the streams and the core go on the next turn.
  self->reconnect_in(std::chrono::milliseconds(1));
}

void CameraDaemon::on_reconnect(void* data, uint64_t) {
  auto* self = static_cast<CameraDaemon*>(data);
  self->disconnect();
  try {
    self->connect();
    std::fprintf(stderr, "io.vantorel.desktop.camera: connected to PipeWire\n");
  } catch (const std::exception&) {
    self->disconnect();
    self->reconnect_in(RECONNECT_EVERY);
  }
}

}  // namespace camera
