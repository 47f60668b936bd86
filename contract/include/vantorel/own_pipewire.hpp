// Which PipeWire the camera daemon and the app talk to: the user's own, never a system-wide one.
//
// PipeWire's client library, given a socket by name, looks for it in PIPEWIRE_RUNTIME_DIR or
// XDG_RUNTIME_DIR and, when nothing answers there (the user's PipeWire not up yet, or gone), in
// /run/pipewire, where a system-wide instance shared by every user of the machine may listen. A
// socket named by absolute path is looked for nowhere else. So both programs name the user's socket
// by its absolute path. PIPEWIRE_REMOTE, which the library reads before anything a connection is
// given, is honoured as the socket's name, made absolute at start. (`connect` is in
// own_pipewire_connect.hpp, for programs that link PipeWire.)
#pragma once

#include <cstdlib>
#include <string>

namespace own_pipewire {

struct Socket {
  std::string path;   // absolute, or a Linux abstract name ("@…") when PIPEWIRE_REMOTE says so
  std::string error;  // why there is none, when `path` is empty
};

// The user's PipeWire socket: PIPEWIRE_REMOTE when it names one by absolute path (or abstract
// name); else that name, or "pipewire-0", in PIPEWIRE_RUNTIME_DIR, else in XDG_RUNTIME_DIR.
inline Socket socket() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && remote[0] != '\0' ? remote : "pipewire-0";
  if (name.front() == '/' || name.front() == '@') return {name, {}};
  if (name.front() == '[') {
    return {{}, "PIPEWIRE_REMOTE lists several sockets; name the one to use by its path"};
  }
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
  if (dir == nullptr) dir = std::getenv("XDG_RUNTIME_DIR");
  if (dir == nullptr || dir[0] != '/') {
    return {{},
            "no runtime folder to find this user's PipeWire in (PIPEWIRE_RUNTIME_DIR and "
            "XDG_RUNTIME_DIR are unset or not absolute)"};
  }
  std::string path = dir;
  if (path.back() != '/') path += '/';
  return {path + name, {}};
}

// Makes PIPEWIRE_REMOTE, when set, name its socket by absolute path, so that no connection of this
// process (or of a program it starts) can end up at another socket. Call at start, before any
// thread runs: it changes the environment.
inline void pin_remote() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  if (remote == nullptr || remote[0] == '\0') return;
  const auto own = socket();
  // With no socket to name, it stays as it is: `connect` then refuses and says why.
  if (!own.path.empty()) setenv("PIPEWIRE_REMOTE", own.path.c_str(), 1);
}

}  // namespace own_pipewire
