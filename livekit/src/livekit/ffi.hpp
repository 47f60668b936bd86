// Our side of the LiveKit FFI core (liblivekit_ffi.so): its C ABI, loaded at run time, and the
// protobuf messages it speaks.
//
// One `FfiClient` per process. It loads the library (a missing or incompatible one is an error
// value, not a crash), initialises it once, and runs one dispatcher thread. The FFI calls our
// callback on its own threads, possibly several at once; the callback only copies the bytes and
// queues them. The dispatcher parses each event, collects every owned handle in it, hands the event
// to whoever waits for it (an async request by its id, a room by its handle, a video or audio
// stream by its handle) and drops every handle nobody took. Route callbacks run on the dispatcher
// thread and must only queue work.
//
// The library's log records arrive as events (log capture is on) and are logged under their own
// targets, so the process-wide filter decides what shows. Events are decoded into reused arenas and
// log batches are read in place, so that a received frame costs no allocation on the way in. A
// panic event from the library fails every waiting call and every later one with "the LiveKit
// client library failed: {message}", and ends every routed room and stream as the library's
// end-of-stream would (a stream's route gets a video end of stream, whatever its kind).
//
// Destroying the client disposes the FFI (closing rooms still open) and then stops the dispatcher;
// never destroy it from a route callback.
#pragma once

#include <asio/awaitable.hpp>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ffi.pb.h"
#include "vcam/expected.hpp"
#include "vcam/runtime/suspend.hpp"

namespace lk {

// Our namespace is `lk`, not `livekit`: the generated messages live in `livekit::proto`, and a
// namespace of ours by that name would make every unqualified `livekit` ambiguous to read.
namespace proto = ::livekit::proto;

// The room client's log target (the library's own records keep theirs).
inline constexpr std::string_view LOG_TARGET = "livekit";

// The four entry points of the library.
struct FfiApi {
  using Callback = void (*)(const std::uint8_t* data, std::size_t len);
  void (*initialize)(Callback cb, bool capture_logs, const char* sdk, const char* sdk_version);
  std::uint64_t (*request)(const std::uint8_t* data, std::size_t len, const std::uint8_t** res_ptr,
                           std::size_t* res_len);
  bool (*drop_handle)(std::uint64_t handle);
  void (*dispose)();

  // A request and a handle drop never run at once. Inside a request the library starts watching
  // handles the request names (a new video stream watches its track) with a check-then-act on its
  // handle table, and a drop of that handle in between makes it panic and end the process
  // (livekit-ffi 1.2.1, `watch_handle_dropped`). Every call of ours goes through these two.
  std::uint64_t call_request(const std::uint8_t* data, std::size_t len,
                             const std::uint8_t** res_ptr, std::size_t* res_len) const {
    std::lock_guard lock(calls_);
    return request(data, len, res_ptr, res_len);
  }
  bool call_drop_handle(std::uint64_t handle) const {
    std::lock_guard lock(calls_);
    return drop_handle(handle);
  }

  // Loads `path` (a file name is looked up through the calling binary's run path).
  [[nodiscard]] static vcam::Expected<std::shared_ptr<const FfiApi>> load(const std::string& path);

 private:
  mutable std::mutex calls_;
};

// An FFI handle we own; dropped exactly once, when this object goes.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  OwnedHandle(std::shared_ptr<const FfiApi> api, std::uint64_t id) : api_(std::move(api)), id_(id) {
    if (id_ != 0) ++live_;
  }
  OwnedHandle(OwnedHandle&& other) noexcept
      : api_(std::move(other.api_)), id_(std::exchange(other.id_, 0)) {}
  OwnedHandle& operator=(OwnedHandle&& other) noexcept {
    if (this != &other) {
      reset();
      api_ = std::move(other.api_);
      id_ = std::exchange(other.id_, 0);
    }
    return *this;
  }
  ~OwnedHandle() { reset(); }

  [[nodiscard]] std::uint64_t id() const { return id_; }
  explicit operator bool() const { return id_ != 0; }
  void reset();

  // How many handles this process holds right now (leak checks).
  [[nodiscard]] static long live() { return live_.load(); }

 private:
  static inline std::atomic<long> live_{0};
  std::shared_ptr<const FfiApi> api_;
  std::uint64_t id_ = 0;
};

// The owned handles found in one message. Whatever is not taken is dropped with the bag.
class HandleBag {
 public:
  HandleBag() = default;
  HandleBag(std::shared_ptr<const FfiApi> api, std::vector<std::uint64_t> ids)
      : api_(std::move(api)), ids_(std::move(ids)) {}
  // One handle (a received frame's buffer), held without a vector; 0 is none.
  HandleBag(std::shared_ptr<const FfiApi> api, std::uint64_t id) : api_(std::move(api)), one_(id) {}
  HandleBag(HandleBag&& other) noexcept
      : api_(std::move(other.api_)),
        one_(std::exchange(other.one_, 0)),
        ids_(std::move(other.ids_)) {}
  HandleBag& operator=(HandleBag&&) noexcept;
  ~HandleBag();

  // Takes ownership of `id` if the message carried it; an empty handle otherwise.
  [[nodiscard]] OwnedHandle take(std::uint64_t id);

 private:
  void drop_all();
  std::shared_ptr<const FfiApi> api_;
  std::uint64_t one_ = 0;
  std::vector<std::uint64_t> ids_;
};

struct Reply {
  proto::FfiResponse response;
  HandleBag handles;
};

// The memory events are decoded into: an arena whose first block is part of the slot, reused from
// event to event, so an event that fits in it (a frame's does, many times over) allocates nothing.
struct EventSlot;
// The dispatcher's spare slots; a slot comes back from whichever thread drops its delivery.
class EventSlots;

// One event from the library, decoded into a slot of its own, with the handles it carried.
class Delivery {
 public:
  // An empty event in memory of its own (an end of stream the client makes up; tests).
  Delivery();
  Delivery(Delivery&& other) noexcept
      : handles(std::move(other.handles)),
        slot_(std::move(other.slot_)),
        event_(std::exchange(other.event_, nullptr)) {}
  Delivery& operator=(Delivery&& other) noexcept {
    handles = std::move(other.handles);
    slot_ = std::move(other.slot_);
    event_ = std::exchange(other.event_, nullptr);
    return *this;
  }
  ~Delivery();

  [[nodiscard]] proto::FfiEvent& event() { return *event_; }
  [[nodiscard]] const proto::FfiEvent& event() const { return *event_; }

  HandleBag handles;

 private:
  friend class FfiClient;
  struct Release {
    std::shared_ptr<EventSlots> spares;  // null: the slot is deleted
    void operator()(EventSlot* slot) const noexcept;
  };
  explicit Delivery(std::unique_ptr<EventSlot, Release> slot);

  std::unique_ptr<EventSlot, Release> slot_;
  proto::FfiEvent* event_ = nullptr;  // on the slot's arena
};

class FfiClient {
 public:
  using Route = std::function<void(Delivery&)>;

  // Loads and initialises the library (once per process).
  [[nodiscard]] static vcam::Expected<std::shared_ptr<FfiClient>> start(
      const std::string& library = "liblivekit_ffi.so");
  // The same over entry points already loaded (or stand-ins for them).
  [[nodiscard]] static vcam::Expected<std::shared_ptr<FfiClient>> start(
      std::shared_ptr<const FfiApi> api);
  ~FfiClient();
  FfiClient(const FfiClient&) = delete;
  FfiClient& operator=(const FfiClient&) = delete;

  // A synchronous request. Fails when the library refuses it (malformed, unknown handle).
  [[nodiscard]] vcam::Expected<Reply> request(const proto::FfiRequest& request);

  // An asynchronous request: `request` must carry `async_id` as its request_async_id. Waits for the
  // callback event with that id; fails if the request itself is refused.
  [[nodiscard]] asio::awaitable<vcam::Expected<Delivery>> call(proto::FfiRequest request,
                                                               std::uint64_t async_id);
  [[nodiscard]] std::uint64_t next_async_id() { return next_async_id_++; }

  void route_room(std::uint64_t room_handle, Route route);
  void route_stream(std::uint64_t stream_handle, Route route);
  void unroute_room(std::uint64_t room_handle);
  void unroute_stream(std::uint64_t stream_handle);

  [[nodiscard]] const std::shared_ptr<const FfiApi>& api() const { return api_; }

 private:
  explicit FfiClient(std::shared_ptr<const FfiApi> api);
  static void on_event(const std::uint8_t* data, std::size_t len);
  void dispatch_loop();
  void dispatch(Delivery delivery);
  // A log batch read where it lies, without decoding it: most records are dropped by our filter,
  // and copying their texts out would cost allocations on every other frame. False when `bytes` is
  // not a log batch.
  bool forward_log_batch(std::span<const std::uint8_t> bytes);
  void forward_logs(const proto::LogBatch& batch);
  void fail_everything(const std::string& reason);
  // Removes the route of `handle` from `routes`; the route is destroyed after the lock is released.
  // A route is shared so that dispatching an event copies a pointer, not the callback.
  using SharedRoute = std::shared_ptr<const Route>;
  void remove_route(std::map<std::uint64_t, SharedRoute>& routes, std::uint64_t handle);

  std::shared_ptr<const FfiApi> api_;
  std::shared_ptr<EventSlots> slots_;
  std::atomic<std::uint64_t> next_async_id_{1};

  std::mutex queue_mutex_;
  std::condition_variable queue_cv_;
  std::deque<std::vector<std::uint8_t>> queue_;
  std::vector<std::vector<std::uint8_t>> spare_;  // emptied byte buffers, kept for the next events
  bool stopping_ = false;
  std::thread dispatcher_;

  std::mutex routes_mutex_;
  std::map<std::uint64_t, vcam::rt::Resumer<vcam::Expected<Delivery>>> pending_;
  std::map<std::uint64_t, SharedRoute> rooms_;
  std::map<std::uint64_t, SharedRoute> streams_;
  std::optional<std::string> failure_;  // set by a panic of the library; never cleared
};

// The handles (FfiOwnedHandle ids) anywhere inside `message`.
[[nodiscard]] std::vector<std::uint64_t> owned_handles(const google::protobuf::Message& message);
// The same for an event, without walking the message when it is a received frame.
[[nodiscard]] std::vector<std::uint64_t> event_handles(const proto::FfiEvent& event);
// A received video or audio frame's one handle (0 if it carries none); nothing for any other
// event.
[[nodiscard]] std::optional<std::uint64_t> frame_handle(const proto::FfiEvent& event);
// The async id of a callback event (the set member of FfiEvent's oneof has `async_id`), or 0.
[[nodiscard]] std::uint64_t async_id_of(const proto::FfiEvent& event);

}  // namespace lk
