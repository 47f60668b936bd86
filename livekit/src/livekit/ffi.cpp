/*
 * Connects the LiveKit library's C callback to C++ waiters and routes. Library threads copy event
 * bytes into a queue, and one dispatcher thread decodes them, collects their handles and passes
 * each delivery to a pending call, a room or a stream, or drops it if none matches. Requests go
 * the other way, on the caller's thread, and a call registers its waiter before sending. One mutex
 * guards the queue and its spare buffers, another the waiters, routes and recorded failure.
 */
#include "livekit/ffi.hpp"

#include <algorithm>

#include "livekit/ffi_events.hpp"
#include "vcam/log/log.hpp"

namespace lk {

namespace {

// The client whose callback the library calls, and how many callbacks are running right now.
std::atomic<FfiClient*> g_client{nullptr};
std::atomic<int> g_in_callback{0};
std::atomic<bool> g_initialised{false};

}  // namespace

vcam::Expected<std::shared_ptr<FfiClient>> FfiClient::start(const std::string& library) {
  auto api = FfiApi::load(library);
  // A failed load returns before the process-wide flag is set, so start can be tried again with
  // another path.
  if (!api) return std::unexpected(api.error());
  return start(std::move(*api));
}

vcam::Expected<std::shared_ptr<FfiClient>> FfiClient::start(std::shared_ptr<const FfiApi> api) {
  // The exchange lets only one of several concurrent starts through. The flag is not cleared when
  // the client is destroyed, so a later start fails too.
  if (g_initialised.exchange(true)) {
    return vcam::fail("the LiveKit client library is already in use in this process");
  }
  std::shared_ptr<FfiClient> client(new FfiClient(std::move(api)));
  // Set before initialize, because on_event discards whatever arrives while the pointer is null.
  g_client = client.get();
  // The library's own log records come to us as events and go through our filter.
  client->api_->initialize(&FfiClient::on_event, true, "cpp", "0.1.0");
  return client;
}

// The thread starts before the routing members declared after it are constructed. It touches them
// only for a queued event, and none can be queued until start has stored g_client.
FfiClient::FfiClient(std::shared_ptr<const FfiApi> api)
    : api_(std::move(api)),
      slots_(std::make_shared<EventSlots>()),
      dispatcher_([this] { dispatch_loop(); }) {}

FfiClient::~FfiClient() {
  // Closes rooms still open; their last events still flow through the dispatcher.
  api_->dispose();
  // A callback raises its count before it reads this pointer, so it either sees null or is waited
  // for below. After that loop no callback can touch the queue.
  g_client = nullptr;
  while (g_in_callback.load() != 0) std::this_thread::yield();
  {
    std::lock_guard lock(queue_mutex_);
    stopping_ = true;
  }
  queue_cv_.notify_all();
  dispatcher_.join();
  std::lock_guard lock(routes_mutex_);
  pending_.clear();
  rooms_.clear();
  streams_.clear();
}

void FfiClient::on_event(const std::uint8_t* data, std::size_t len) {
  ++g_in_callback;
  if (auto* client = g_client.load()) {
    // The buffer is filled between two short locks, so callbacks on other threads and the
    // dispatcher don't wait for the copy.
    std::vector<std::uint8_t> bytes;
    {
      std::lock_guard lock(client->queue_mutex_);
      if (!client->spare_.empty()) {
        bytes = std::move(client->spare_.back());
        client->spare_.pop_back();
      }
    }
    bytes.assign(data, data + len);  // a spare buffer large enough takes it without allocating
    {
      std::lock_guard lock(client->queue_mutex_);
      client->queue_.push_back(std::move(bytes));
    }
    client->queue_cv_.notify_one();
  }
  --g_in_callback;
}

void FfiClient::dispatch_loop() {
  constexpr std::size_t SPARE_BUFFERS = 8;
  std::vector<std::uint8_t> bytes;
  for (;;) {
    {
      std::unique_lock lock(queue_mutex_);
      // Hands back the buffer of the previous round under the lock already needed for the next
      // pop. On the first round its capacity is 0 and nothing is kept.
      if (bytes.capacity() != 0 && spare_.size() < SPARE_BUFFERS) {
        bytes.clear();
        spare_.push_back(std::move(bytes));
      }
      queue_cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      // Stopping alone doesn't end the loop: events still queued are dispatched first, and the
      // thread returns once the queue is empty.
      if (queue_.empty()) return;
      bytes = std::move(queue_.front());
      queue_.pop_front();
    }
    if (forward_log_batch(bytes)) continue;
    Delivery delivery(std::unique_ptr<EventSlot, Delivery::Release>(slots_->take(), {slots_}));
    auto& event = delivery.event();
    if (!event.ParsePartialFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      vcam::log::get(LOG_TARGET)->warn("livekit: unreadable event from the library");
      continue;
    }
    // A frame that carries no handle yields 0 here, not an empty optional, so it still skips the
    // walk through the message.
    if (const auto one = frame_handle(event)) {
      delivery.handles = HandleBag(api_, *one);
    } else {
      delivery.handles = HandleBag(api_, owned_handles(event));
    }
    dispatch(std::move(delivery));
  }
}

void FfiClient::dispatch(Delivery delivery) {
  const auto& event = delivery.event();
  if (event.has_logs()) {
    forward_logs(event.logs());
    return;
  }
  if (event.has_panic()) {
    vcam::log::get(LOG_TARGET)
        ->error("livekit: fatal error in the client library: {}", event.panic().message());
    fail_everything("the LiveKit client library failed: " + event.panic().message());
    return;
  }
  SharedRoute route;
  {
    std::lock_guard lock(routes_mutex_);
    if (event.has_room_event()) {
      if (auto it = rooms_.find(event.room_event().room_handle()); it != rooms_.end())
        route = it->second;
    } else if (event.has_video_stream_event()) {
      auto it = streams_.find(event.video_stream_event().stream_handle());
      if (it != streams_.end()) route = it->second;
    } else if (event.has_audio_stream_event()) {
      auto it = streams_.find(event.audio_stream_event().stream_handle());
      if (it != streams_.end()) route = it->second;
    } else if (auto id = async_id_of(event); id != 0) {
      if (auto it = pending_.find(id); it != pending_.end()) {
        auto resume = std::move(it->second);
        pending_.erase(it);
        resume(vcam::Expected<Delivery>(std::move(delivery)));
        return;
      }
    }
  }
  // Called outside the lock through a shared copy, so a route may add or remove routes itself. An
  // unroute on another thread can therefore return while this last call is still running.
  if (route) (*route)(delivery);
}

vcam::Expected<Reply> FfiClient::request(const proto::FfiRequest& request) {
  std::string bytes;
  request.SerializePartialToString(&bytes);
  const std::uint8_t* res_ptr = nullptr;
  std::size_t res_len = 0;
  auto id = api_->call_request(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size(),
                               &res_ptr, &res_len);
  if (id == 0) return vcam::fail("the LiveKit client library refused the request");
  // Holds the library's response until the bytes at res_ptr are parsed, and drops it on each way
  // out.
  OwnedHandle response_handle(api_, id);
  Reply reply;
  if (!reply.response.ParsePartialFromArray(res_ptr, static_cast<int>(res_len))) {
    return vcam::fail("the LiveKit client library gave an unreadable response");
  }
  reply.handles = HandleBag(api_, owned_handles(reply.response));
  return reply;
}

asio::awaitable<vcam::Expected<Delivery>> FfiClient::call(proto::FfiRequest request,
                                                          std::uint64_t async_id) {
  using Result = vcam::Expected<Delivery>;
  // The waiter is registered before the request goes out: the answer may come before it returns.
  auto wait = [this, request = std::move(request), async_id](vcam::rt::Resumer<Result> resume) {
    {
      // The failure check and the registration share one lock with fail_everything, so a waiter
      // either sees the failure here or is in the map that it swaps out.
      std::unique_lock lock(routes_mutex_);
      if (failure_) {
        auto failure = *failure_;
        lock.unlock();
        resume(Result(vcam::fail(std::move(failure))));
        return;
      }
      pending_.emplace(async_id, std::move(resume));
    }
    auto sent = this->request(request);
    if (sent) return;
    // An event or a panic may have taken the waiter already. Whoever removes it from pending_
    // resumes it, so it is resumed once.
    vcam::rt::Resumer<Result> mine;
    {
      std::lock_guard lock(routes_mutex_);
      if (auto it = pending_.find(async_id); it != pending_.end()) {
        mine = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (mine) mine(Result(std::unexpected(sent.error())));
  };
  auto op = vcam::rt::suspend_until<Result>(std::move(wait));
  co_return co_await std::move(op);
}

void FfiClient::fail_everything(const std::string& reason) {
  std::map<std::uint64_t, vcam::rt::Resumer<vcam::Expected<Delivery>>> pending;
  std::map<std::uint64_t, SharedRoute> rooms, streams;
  {
    std::lock_guard lock(routes_mutex_);
    // The first reason stays: a second panic doesn't change what later calls report.
    if (!failure_) failure_ = reason;
    pending.swap(pending_);
    rooms = rooms_;
    streams = streams_;
  }
  for (auto& [id, resume] : pending) resume(vcam::Expected<Delivery>(vcam::fail(reason)));
  // Every room and video stream ends as when the library closes them.
  for (auto& [handle, route] : rooms) {
    Delivery end;
    end.event().mutable_room_event()->set_room_handle(handle);
    end.event().mutable_room_event()->mutable_eos();
    (*route)(end);
  }
  for (auto& [handle, route] : streams) {
    Delivery end;
    end.event().mutable_video_stream_event()->set_stream_handle(handle);
    end.event().mutable_video_stream_event()->mutable_eos();
    (*route)(end);
  }
}

void FfiClient::route_room(std::uint64_t room_handle, Route route) {
  std::lock_guard lock(routes_mutex_);
  rooms_[room_handle] = std::make_shared<const Route>(std::move(route));
}

void FfiClient::route_stream(std::uint64_t stream_handle, Route route) {
  std::lock_guard lock(routes_mutex_);
  streams_[stream_handle] = std::make_shared<const Route>(std::move(route));
}

void FfiClient::unroute_room(std::uint64_t room_handle) {
  remove_route(rooms_, room_handle);
}

void FfiClient::unroute_stream(std::uint64_t stream_handle) {
  remove_route(streams_, stream_handle);
}

void FfiClient::remove_route(std::map<std::uint64_t, SharedRoute>& routes, std::uint64_t handle) {
  // Declared before the lock so that it is destroyed after the unlock; whatever the callback
  // captured may then call back into the client without deadlocking.
  SharedRoute gone;
  std::lock_guard lock(routes_mutex_);
  if (auto it = routes.find(handle); it != routes.end()) {
    gone = std::move(it->second);
    routes.erase(it);
  }
}

}  // namespace lk
