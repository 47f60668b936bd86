// An asynchronous queue: many producers on any thread, one consumer task.
//
// `make_queue<T>(capacity)` gives a `Sender<T>` (copyable) and a `Receiver<T>` (move-only). With
// a capacity, pushing into a full queue discards the oldest item, so a slow consumer sees the
// newest ones. The queue ends when `close()` is called or the last sender is gone; the receiver
// then drains what is queued and gets `std::nullopt`. Dropping the receiver discards queued items
// at once (their destructors run then) and runs its drop hook, which lets a producer release what
// it holds for the consumer.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "vcam/runtime/cancel.hpp"
#include "vcam/runtime/suspend.hpp"

namespace vcam::rt {

namespace detail {
template <class T>
struct QueueState {
  std::mutex mutex;
  std::deque<T> items;
  std::size_t capacity = 0;  // 0: unbounded
  std::size_t senders = 0;
  bool closed = false;
  bool receiver_gone = false;
  Resumer<std::optional<T>> waiter;
  CancelRegistration waiter_cancel;
};
}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  explicit Sender(std::shared_ptr<detail::QueueState<T>> state) : state_(std::move(state)) {
    if (state_) {
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }
  }
  Sender(const Sender& other) : Sender(other.state_) {}
  Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) close();
  }

  // Queues `item` for the receiver. Returns false (and drops the item) when the queue is closed
  // or the receiver is gone.
  bool push(T item) const {
    Resumer<std::optional<T>> waiter;
    CancelRegistration registration;
    std::optional<T> evicted;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed || state_->receiver_gone) return false;
      if (state_->waiter) {
        waiter = std::move(state_->waiter);
        registration = std::move(state_->waiter_cancel);
      } else {
        if (state_->capacity != 0 && state_->items.size() >= state_->capacity) {
          evicted.emplace(std::move(state_->items.front()));
          state_->items.pop_front();
        }
        state_->items.push_back(std::move(item));
        return true;
      }
    }
    waiter(std::optional<T>(std::move(item)));
    return true;
  }

  // Ends the queue; the receiver gets the queued items, then the end.
  void close() const {
    Resumer<std::optional<T>> waiter;
    CancelRegistration registration;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->closed) return;
      state_->closed = true;
      waiter = std::move(state_->waiter);
      registration = std::move(state_->waiter_cancel);
    }
    if (waiter) waiter(std::nullopt);
  }

  [[nodiscard]] bool receiver_alive() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_gone;
  }

  // How many items wait for the receiver now.
  [[nodiscard]] std::size_t queued() const {
    std::lock_guard lock(state_->mutex);
    return state_->items.size();
  }

 private:
  std::shared_ptr<detail::QueueState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  explicit Receiver(std::shared_ptr<detail::QueueState<T>> state,
                    std::move_only_function<void()> on_drop = nullptr)
      : state_(std::move(state)), on_drop_(std::move(on_drop)) {}
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      on_drop_ = std::move(other.on_drop_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { release(); }

  // Sets what runs when this receiver is dropped (replacing any earlier hook).
  void set_drop_hook(std::move_only_function<void()> on_drop) { on_drop_ = std::move(on_drop); }

  // The next item; std::nullopt when the queue has ended or `cancel` is cancelled. Only one wait
  // may be pending at a time.
  asio::awaitable<std::optional<T>> next(CancelToken cancel = {}) {
    // The wait is built as named objects: g++ 12 destroys lambda temporaries inside a co_await
    // expression twice, which would release `state` once too often.
    auto state = state_;
    auto wait = [state, cancel](Resumer<std::optional<T>> resume) mutable {
      std::weak_ptr<detail::QueueState<T>> weak = state;
      auto registration = cancel.on_cancel([weak] {
        auto st = weak.lock();
        if (!st) return;
        Resumer<std::optional<T>> waiter;
        CancelRegistration self;
        {
          std::lock_guard lock(st->mutex);
          waiter = std::move(st->waiter);
          self = std::move(st->waiter_cancel);
        }
        if (waiter) waiter(std::nullopt);
      });
      std::optional<T> ready;
      {
        std::lock_guard lock(state->mutex);
        if (!state->items.empty()) {
          ready.emplace(std::move(state->items.front()));
          state->items.pop_front();
        } else if (!state->closed && !cancel.cancelled()) {
          state->waiter = std::move(resume);
          state->waiter_cancel = std::move(registration);
          return;
        }
      }
      resume(std::move(ready));
    };
    auto op = suspend_until<std::optional<T>>(std::move(wait));
    auto item = co_await std::move(op);
    co_return item;
  }

 private:
  void release() {
    if (!state_) return;
    std::deque<T> dropped;
    Resumer<std::optional<T>> waiter;
    CancelRegistration registration;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
      waiter = std::move(state_->waiter);
      registration = std::move(state_->waiter_cancel);
    }
    dropped.clear();
    state_.reset();
    if (on_drop_) std::exchange(on_drop_, nullptr)();
  }

  std::shared_ptr<detail::QueueState<T>> state_;
  std::move_only_function<void()> on_drop_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_queue(std::size_t capacity = 0) {
  auto state = std::make_shared<detail::QueueState<T>>();
  state->capacity = capacity;
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace vcam::rt
