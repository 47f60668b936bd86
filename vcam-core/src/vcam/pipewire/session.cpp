/*
 * Keeps a local copy of PipeWire's graph, filled by callbacks on the loop's thread, and answers
 * lookups from it. `start` connects, listens to the registry and sends a sync; listed nodes are
 * bound, and their info events fill in the UID and direction. Two answered syncs make the graph
 * known. Changes go through `changed`, which runs the watchers on the loop's thread.
 * `pipewire_session` shares one session among callers and replaces it once it is broken or the
 * socket path differs.
 */
#include "vcam/pipewire/session.hpp"

#include <spa/utils/result.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vantorel/camera_contract.hpp>
#include <vantorel/own_pipewire_connect.hpp>

#include "vcam/log/log.hpp"

namespace vcam {
namespace {

namespace cam = camera_contract;

// A missing dictionary or key reads as "", so callers can pass the result to `strcmp`, `atoi` or a
// `std::string` without testing for null.
const char* prop(const spa_dict* dict, const char* key) {
  const char* value = dict != nullptr ? spa_dict_lookup(dict, key) : nullptr;
  return value != nullptr ? value : "";
}

}  // namespace

const pw_core_events PipeWireSession::CORE_EVENTS{
    .version = PW_VERSION_CORE_EVENTS,
    .done =
        [](void* data, uint32_t id, int seq) {
          auto* self = static_cast<PipeWireSession*>(data);
          // Only the answer to the latest sync counts, since others may use the same core, and
          // nothing counts after the second round.
          if (id != PW_ID_CORE || seq != self->sync_ || self->rounds_ >= 2) return;
          // After the first answer every object is listed and every node bound; the second
          // brings the nodes' properties.
          if (++self->rounds_ == 1) {
            // PipeWire answers in order. The binds were sent while the first round's objects were
            // being listed, so the answer to a sync sent now comes after their info events.
            self->sync_ = pw_core_sync(self->core_, PW_ID_CORE, self->sync_);
          } else {
            // Watchers are told here because `device_locked` returned nothing until this moment,
            // even for nodes already listed.
            self->changed();
          }
        },
    .error =
        [](void* data, uint32_t id, int, int res, const char* message) {
          auto* self = static_cast<PipeWireSession*>(data);
          // Only a broken pipe on the core itself ends the session, and only the first one is
          // recorded; errors about single objects leave it running.
          if (id != PW_ID_CORE || res != -EPIPE || !self->broken_.empty()) return;
          self->broken_ = std::string("lost PipeWire: ") + (message != nullptr ? message : "");
          self->has_broken_ = true;
          log::get(log::SINK_PIPEWIRE)->info("vcam: {}", self->broken_);
          self->changed();
        },
};

const pw_node_events PipeWireSession::NODE_EVENTS{
    .version = PW_VERSION_NODE_EVENTS,
    .info =
        [](void* data, const pw_node_info* info) {
          auto* node = static_cast<Node*>(data);
          // An info event may report other changes, such as state; the properties are read only
          // when the mask marks them.
          if (info == nullptr || (info->change_mask & PW_NODE_CHANGE_MASK_PROPS) == 0) return;
          node->info.uid = prop(info->props, cam::PROP_DEVICE_UID);
          node->info.direction = prop(info->props, cam::PROP_STREAM_DIRECTION);
          // Unlike the two fields above, the serial keeps the value from the registry when these
          // properties lack one.
          if (const char* serial = spa_dict_lookup(info->props, PW_KEY_OBJECT_SERIAL)) {
            node->info.serial = serial;
          }
          node->session->changed();
        },
};

const pw_registry_events PipeWireSession::REGISTRY_EVENTS{
    .version = PW_VERSION_REGISTRY_EVENTS,
    .global =
        [](void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props) {
          auto* self = static_cast<PipeWireSession*>(data);
          // Ports are not bound: the registry's own properties already name their node and
          // direction.
          if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            self->ports_[id] = Port{
                .node = static_cast<std::uint32_t>(std::atoi(prop(props, PW_KEY_NODE_ID))),
                .input = std::strcmp(prop(props, PW_KEY_PORT_DIRECTION), "in") == 0,
            };
            self->changed();
            return;
          }
          if (std::strcmp(type, PW_TYPE_INTERFACE_Node) != 0) return;
          auto node = std::make_unique<Node>();
          node->info.id = id;
          node->info.name = prop(props, PW_KEY_NODE_NAME);
          node->info.client = prop(props, PW_KEY_CLIENT_ID);
          node->info.serial = prop(props, PW_KEY_OBJECT_SERIAL);
          // PipeWire reuses ids, so the id order of `nodes_` does not tell which node came first;
          // this counter does.
          node->order = ++self->listed_;
          node->session = self;
          // Only a node's full properties carry the device's UID and the input's direction.
          node->proxy = static_cast<pw_proxy*>(
              pw_registry_bind(self->registry_, id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, 0));
          // The listener is given the node's heap address, which stays the same when the pointer
          // moves into the map below. If the bind failed, the node is still listed, with an empty
          // UID.
          if (node->proxy != nullptr) {
            pw_proxy_add_object_listener(node->proxy, &node->listener, &NODE_EVENTS, node.get());
          }
          self->nodes_[id] = std::move(node);
          self->changed();
        },
    .global_remove =
        [](void* data, uint32_t id) {
          auto* self = static_cast<PipeWireSession*>(data);
          // The event gives only an id, not a type, so both maps are tried.
          self->ports_.erase(id);
          if (auto it = self->nodes_.find(id); it != self->nodes_.end()) {
            if (it->second->proxy != nullptr) {
              // The hook lives inside the node, so it is unlinked and the proxy destroyed before
              // the node's memory goes.
              spa_hook_remove(&it->second->listener);
              pw_proxy_destroy(it->second->proxy);
            }
            self->nodes_.erase(it);
          }
          self->changed();
        },
};

// On failure returns null with the reason in `why`; the destructor then cleans up whatever had
// been created, as it tests each pointer.
std::shared_ptr<PipeWireSession> PipeWireSession::start(std::string& why) {
  static std::once_flag initialised;
  std::call_once(initialised, [] { pw_init(nullptr, nullptr); });
  std::shared_ptr<PipeWireSession> session(new PipeWireSession());
  // Kept so that `pipewire_session` can later notice that the socket path has changed.
  session->socket_ = own_pipewire::socket().path;
  session->loop_ = pw_thread_loop_new("vantorel-pipewire", nullptr);
  session->context_ = session->loop_ != nullptr
                          ? pw_context_new(pw_thread_loop_get_loop(session->loop_), nullptr, 0)
                          : nullptr;
  if (session->context_ == nullptr || pw_thread_loop_start(session->loop_) != 0) {
    why = std::string("could not start a PipeWire loop: ") + std::strerror(errno);
    return nullptr;
  }
  {
    // Under the loop's lock; a session that failed is destroyed only after it is let go.
    const Lock lock(*session);
    std::string no_core;
    session->core_ = own_pipewire::connect(session->context_, &no_core);
    if (session->core_ == nullptr) {
      why = "no PipeWire: " + no_core;
    } else {
      // The loop is already running, but it cannot dispatch while the lock is held, so no event
      // arrives before its listener is in place.
      pw_core_add_listener(session->core_, &session->core_listener_, &CORE_EVENTS, session.get());
      session->registry_ = pw_core_get_registry(session->core_, PW_VERSION_REGISTRY, 0);
      if (session->registry_ == nullptr) {
        why = std::string("could not read the graph: ") + std::strerror(errno);
      } else {
        pw_registry_add_listener(session->registry_, &session->registry_listener_, &REGISTRY_EVENTS,
                                 session.get());
        // Sent after the registry request, so its answer follows the first listing of objects.
        session->sync_ = pw_core_sync(session->core_, PW_ID_CORE, 0);
      }
    }
  }
  // Still null if either the connection or the registry failed, so this one test covers both.
  if (session->registry_ == nullptr) return nullptr;
  return session;
}

PipeWireSession::~PipeWireSession() {
  // Every stream on the core went with its writer, which holds the session.
  if (loop_ != nullptr) pw_thread_loop_stop(loop_);
  // The loop's thread has ended, so no callback can run and no lock is needed. What follows goes
  // in order of dependence: proxies, registry, core, context, then the loop they ran on.
  for (auto& [id, node] : nodes_) {
    if (node->proxy != nullptr) {
      spa_hook_remove(&node->listener);
      pw_proxy_destroy(node->proxy);
    }
  }
  nodes_.clear();
  if (registry_ != nullptr) {
    spa_hook_remove(&registry_listener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
  }
  if (core_ != nullptr) {
    spa_hook_remove(&core_listener_);
    pw_core_disconnect(core_);
  }
  if (context_ != nullptr) pw_context_destroy(context_);
  if (loop_ != nullptr) pw_thread_loop_destroy(loop_);
}

bool PipeWireSession::known() const {
  const Lock lock(*this);
  return known_locked();
}

std::optional<std::string> PipeWireSession::broken() const {
  // Asked at every push of sound: no lock while the connection holds.
  if (!has_broken_) return std::nullopt;
  const Lock lock(*this);
  if (broken_.empty()) return std::nullopt;
  return broken_;
}

std::vector<NodeInfo> PipeWireSession::device(std::string_view uid) const {
  const Lock lock(*this);
  return device_locked(uid);
}

// Two clients may publish the same UID. With node 40 (order 7, client 52), 61 (order 3, client 33)
// and 62 (order 4, client 33), sorting gives 61, 62, 40; client 33 came first, so 61 and 62 are
// returned.
std::vector<NodeInfo> PipeWireSession::device_locked(std::string_view uid) const {
  if (!known_locked()) return {};
  std::vector<const Node*> listed;
  for (const auto& [id, node] : nodes_) {
    if (node->info.uid == uid) listed.push_back(node.get());
  }
  std::ranges::sort(listed, {}, &Node::order);
  std::vector<NodeInfo> nodes;
  for (const Node* node : listed) {
    if (!nodes.empty() && node->info.client != nodes.front().client) continue;
    nodes.push_back(node->info);
  }
  return nodes;
}

// Does not ask whether the graph is known, so 0 can also mean that the node has not been listed
// yet.
std::uint32_t PipeWireSession::node_named(std::string_view name, std::string_view client) const {
  const Node* first = nullptr;
  for (const auto& [id, node] : nodes_) {
    if (node->info.name != name || node->info.client != client) continue;
    if (first == nullptr || node->order < first->order) first = node.get();
  }
  return first != nullptr ? first->info.id : 0;
}

// `ports_` is ordered by id, so "first" is the matching port with the lowest id.
std::optional<std::uint32_t> PipeWireSession::port_of(std::uint32_t node, bool input) const {
  for (const auto& [id, port] : ports_) {
    if (port.node == node && port.input == input) return id;
  }
  return std::nullopt;
}

// Ids start at 1 and are not reused, so a stale id cannot remove a later watcher.
std::uint64_t PipeWireSession::watch(std::function<void()> changed) {
  watchers_.emplace(next_watcher_, std::move(changed));
  return next_watcher_++;
}

void PipeWireSession::unwatch(std::uint64_t id) {
  watchers_.erase(id);
}

void PipeWireSession::changed() {
  // A watcher may add or remove watchers (a writer opened or closed from its own callback).
  for (std::uint64_t id = 0;;) {
    // Looked up afresh by id each time, because a call may have invalidated the iterator. A
    // watcher added during the pass has a higher id and is called in it too.
    auto it = watchers_.upper_bound(id);
    if (it == watchers_.end()) return;
    id = it->first;
    // A copy, so that a watcher removing itself does not destroy the function while it runs.
    auto call = it->second;
    call();
  }
}

std::shared_ptr<PipeWireSession> pipewire_session(std::string* why) {
  static std::mutex mutex;
  // Lives as long as the process, as its connection does.
  static auto* current = new std::shared_ptr<PipeWireSession>();
  // Held through the start as well, so two threads cannot each open a connection.
  const std::lock_guard lock(mutex);
  if (*current && !(*current)->broken() && (*current)->socket() == own_pipewire::socket().path) {
    return *current;
  }
  std::string reason;
  *current = PipeWireSession::start(reason);
  // After a failed start the stored pointer is null, so the next call tries again. Replacing a
  // session drops only this reference; whoever still holds the old one keeps it alive.
  if (!*current && why != nullptr) *why = reason;
  return *current;
}

}  // namespace vcam
