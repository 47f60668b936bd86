// Connecting to the user's own PipeWire (see own_pipewire.hpp), for programs that link PipeWire.
#pragma once

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "vantorel/own_pipewire.hpp"

namespace own_pipewire {

// Connects `context` to the user's own PipeWire. Null when it cannot, with `why` saying why (the
// socket and the system's reason, or why there is no socket to name) and errno set.
inline pw_core* connect(pw_context* context, std::string* why = nullptr) {
  const auto own = socket();
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  if (own.path.empty() || (remote != nullptr && remote[0] != '\0' && own.path != remote)) {
    // (A PIPEWIRE_REMOTE not pinned at start would win over the name given here.)
    if (why != nullptr) {
      *why = own.path.empty() ? own.error : "PIPEWIRE_REMOTE names no absolute path";
    }
    errno = EHOSTDOWN;
    return nullptr;
  }
  pw_core* core = pw_context_connect(
      context, pw_properties_new(PW_KEY_REMOTE_NAME, own.path.c_str(), nullptr), 0);
  if (core == nullptr && why != nullptr) {
    const int error = errno;
    *why = own.path + ": " + std::strerror(error);
    errno = error;
  }
  return core;
}

}  // namespace own_pipewire
