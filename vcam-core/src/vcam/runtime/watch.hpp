// A single-value cell with change notification.
//
// `WatchPublisher<T>` holds one value and a version. `publish` replaces the value without comparing
// it with the old one, advances the version and wakes every waiting observer, even when the value
// is equal. An observer remembers the version it has seen: one created now treats the current value
// as seen, and a slow observer sees only the newest value. When the publisher is destroyed, waiting
// observers are told it is gone.
//
// Taps are synchronous: they see every published value, in order, on the publishing thread, after
// the publisher's lock has been released (for diagnostics and recording).
#pragma once

#include <asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "vcam/runtime/suspend.hpp"

namespace vcam::rt {

namespace detail {
template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}
  mutable std::shared_mutex mutex;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
  std::vector<Resumer<Unit>> waiters;
  std::mutex taps_mutex;  // orders taps between concurrent publishers
  std::vector<std::function<void(const T&)>> taps;
};
}  // namespace detail

template <class T>
class WatchObserver {
 public:
  explicit WatchObserver(std::shared_ptr<detail::WatchState<T>> state) : state_(std::move(state)) {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
  }

  // Waits for a publication newer than the last one seen and marks it seen. Returns false when the
  // publisher is gone (and nothing newer is left to see).
  asio::awaitable<bool> changed() {
    for (;;) {
      if (auto seen = take_change()) co_return *seen;
      auto state = state_;
      auto seen = seen_;
      auto wait = [state, seen](Resumer<Unit> resume) {
        {
          std::unique_lock lock(state->mutex);
          if (state->version == seen && !state->closed) {
            state->waiters.push_back(std::move(resume));
            return;
          }
        }
        resume(Unit{});
      };
      auto op = suspend_until<Unit>(std::move(wait));  // named: see Receiver::next
      co_await std::move(op);
    }
  }

  // A copy of the current value; marks it seen.
  [[nodiscard]] T get() {
    std::shared_lock lock(state_->mutex);
    seen_ = state_->version;
    return state_->value;
  }

 private:
  // true: something new (now seen); false: the publisher is gone; nullopt: nothing yet.
  std::optional<bool> take_change() {
    std::shared_lock lock(state_->mutex);
    if (state_->version != seen_) {
      seen_ = state_->version;
      return true;
    }
    if (state_->closed) return false;
    return std::nullopt;
  }

  std::shared_ptr<detail::WatchState<T>> state_;
  std::uint64_t seen_ = 0;
};

template <class T>
class WatchPublisher {
 public:
  explicit WatchPublisher(T initial)
      : state_(std::make_shared<detail::WatchState<T>>(std::move(initial))) {}
  WatchPublisher(const WatchPublisher&) = delete;
  WatchPublisher& operator=(const WatchPublisher&) = delete;
  ~WatchPublisher() {
    std::vector<Resumer<Unit>> waiters;
    {
      std::unique_lock lock(state_->mutex);
      state_->closed = true;
      waiters.swap(state_->waiters);
    }
    for (auto& waiter : waiters) waiter(Unit{});
  }

  void publish(T value) {
    (void)publish_if([] { return true; }, std::move(value));
  }

  // Publishes `value` only if `wanted()` still holds; false when it did not. `wanted` runs under
  // the publisher's lock, so a writer that first makes it false (cancels, advances a generation)
  // and then publishes is ordered after any publication this call lets through.
  template <class Wanted>
  bool publish_if(Wanted&& wanted, T value) {
    std::lock_guard taps_lock(state_->taps_mutex);
    std::vector<Resumer<Unit>> waiters;
    {
      std::unique_lock lock(state_->mutex);
      if (!wanted()) return false;
      std::swap(state_->value, value);
      ++state_->version;
      waiters.swap(state_->waiters);
    }
    // `value` now holds the old value and goes with this scope.
    for (auto& waiter : waiters) waiter(Unit{});
    if (!state_->taps.empty()) {
      T published = get();
      for (auto& tap : state_->taps) tap(published);
    }
    return true;
  }

  [[nodiscard]] T get() const {
    std::shared_lock lock(state_->mutex);
    return state_->value;
  }

  [[nodiscard]] WatchObserver<T> subscribe() const { return WatchObserver<T>(state_); }

  void add_tap(std::function<void(const T&)> tap) {
    std::lock_guard taps_lock(state_->taps_mutex);
    state_->taps.push_back(std::move(tap));
  }

 private:
  std::shared_ptr<detail::WatchState<T>> state_;
};

}  // namespace vcam::rt
