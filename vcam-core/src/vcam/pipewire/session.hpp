// The process's one connection to the user's PipeWire: one thread loop, context and core, and a
// registry kept current on that loop. Whether the camera device is there, and which node is its
// input, are reads of that registry, never searches that wait for PipeWire; the camera's and the
// microphone's writers are streams on its core.
//
// The graph is "known" once PipeWire has answered the first round (every object listed, and every
// node's full properties read); until then, and for a PipeWire that takes the connection and never
// answers, no device is there. A session whose connection broke stays broken; `pipewire_session`
// then starts another one.
#pragma once

#include <pipewire/pipewire.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vcam {

struct NodeInfo {
  std::uint32_t id = 0;
  std::string uid, direction, name, client, serial;
};

class PipeWireSession {
 public:
  // Starts the loop and connects; never waits for PipeWire's answer. The reason when it cannot.
  [[nodiscard]] static std::shared_ptr<PipeWireSession> start(std::string& why);
  ~PipeWireSession();
  PipeWireSession(const PipeWireSession&) = delete;
  PipeWireSession& operator=(const PipeWireSession&) = delete;

  // Any thread but the loop's (they take the loop's lock).
  [[nodiscard]] bool known() const;
  // Why the connection broke; nothing while it holds. Takes the loop's lock only once it broke.
  [[nodiscard]] std::optional<std::string> broken() const;
  // The nodes of the first device with this UID (see `device_locked`).
  [[nodiscard]] std::vector<NodeInfo> device(std::string_view uid) const;
  // The socket this session is connected to.
  [[nodiscard]] const std::string& socket() const { return socket_; }

  // Holds the loop's lock: what the loop's callbacks touch is read and written under it.
  class Lock {
   public:
    explicit Lock(const PipeWireSession& session) : loop_(session.loop_) {
      pw_thread_loop_lock(loop_);
    }
    ~Lock() { pw_thread_loop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pw_thread_loop* loop_;
  };

  // On the loop's thread, or under its lock.
  [[nodiscard]] pw_loop* loop() const { return pw_thread_loop_get_loop(loop_); }
  [[nodiscard]] pw_core* core() const { return core_; }
  // The nodes of the first device with this UID (exact comparison): those of the client that
  // published the first such node, in registry order. Empty while the graph is not known.
  [[nodiscard]] std::vector<NodeInfo> device_locked(std::string_view uid) const;
  // The first node of `client` with this name; 0 when there is none.
  [[nodiscard]] std::uint32_t node_named(std::string_view name, std::string_view client) const;
  // The first input (or output) port of `node`.
  [[nodiscard]] std::optional<std::uint32_t> port_of(std::uint32_t node, bool input) const;
  [[nodiscard]] bool broken_locked() const { return !broken_.empty(); }
  [[nodiscard]] bool known_locked() const { return rounds_ >= 2 && broken_.empty(); }
  // `changed` runs on the loop's thread whenever a node or port comes, goes or changes, or the
  // connection breaks. Returns what `unwatch` takes.
  [[nodiscard]] std::uint64_t watch(std::function<void()> changed);
  void unwatch(std::uint64_t id);

 private:
  PipeWireSession() = default;
  struct Node {
    NodeInfo info;
    std::uint64_t order = 0;    // when the registry listed it
    pw_proxy* proxy = nullptr;  // bound for its full properties
    spa_hook listener{};
    PipeWireSession* session = nullptr;
  };
  struct Port {
    std::uint32_t node = 0;
    bool input = false;
  };
  static const pw_core_events CORE_EVENTS;
  static const pw_registry_events REGISTRY_EVENTS;
  static const pw_node_events NODE_EVENTS;
  void changed();

  std::string socket_;
  pw_thread_loop* loop_ = nullptr;
  pw_context* context_ = nullptr;
  pw_core* core_ = nullptr;
  spa_hook core_listener_{};
  pw_registry* registry_ = nullptr;
  spa_hook registry_listener_{};

  // The loop's thread, or under its lock.
  std::map<std::uint32_t, std::unique_ptr<Node>> nodes_;
  std::map<std::uint32_t, Port> ports_;
  std::uint64_t listed_ = 0;
  int sync_ = 0;
  int rounds_ = 0;  // answered: the graph is known after two
  std::string broken_;
  std::atomic<bool> has_broken_{false};  // any thread
  std::map<std::uint64_t, std::function<void()>> watchers_;
  std::uint64_t next_watcher_ = 1;
};

// The process's session: started at the first call, and again when the last one broke or the
// user's PipeWire socket is another one now. Null, with the reason in `why`, when none could be
// started. Any thread; never waits for PipeWire.
[[nodiscard]] std::shared_ptr<PipeWireSession> pipewire_session(std::string* why = nullptr);

}  // namespace vcam
