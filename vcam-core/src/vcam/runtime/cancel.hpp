// Cooperative cancellation for relay tasks.
//
// A `CancelSource` belongs to whoever started a task; the task gets the matching `CancelToken`.
// `cancel()` may be called from any thread: it sets the flag and then runs every registered
// callback on the calling thread, once. The waits of this runtime (channels) register a callback
// that wakes them, so a cancelled task ends at its current suspension point. A child source is
// cancelled synchronously, in the same `cancel()` call, when its parent is.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace vcam::rt {

namespace detail {
struct CancelState;
}

// Keeps a callback registered; unregisters it on destruction. Safe to destroy while the callback
// runs on another thread (the callback must then not rely on anything the owner destroys).
class CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(std::weak_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  CancelRegistration(const CancelRegistration&) = delete;
  CancelRegistration& operator=(const CancelRegistration&) = delete;
  ~CancelRegistration();

 private:
  void reset();
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class CancelToken {
 public:
  // A token that is never cancelled.
  CancelToken() = default;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state) : state_(std::move(state)) {}

  [[nodiscard]] bool cancelled() const;

  // Runs `fn` once when the token is cancelled; at once, on this thread, if it already is.
  [[nodiscard]] CancelRegistration on_cancel(std::move_only_function<void()> fn) const;

 private:
  friend class CancelSource;
  std::shared_ptr<detail::CancelState> state_;
};

class CancelSource {
 public:
  CancelSource();
  // A source that is also cancelled when `parent` is.
  [[nodiscard]] static CancelSource child_of(const CancelToken& parent);

  [[nodiscard]] CancelToken token() const { return CancelToken(state_); }
  void cancel() const;
  [[nodiscard]] bool cancelled() const { return token().cancelled(); }

 private:
  static void cancel_state(const std::shared_ptr<detail::CancelState>& state);
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace vcam::rt
