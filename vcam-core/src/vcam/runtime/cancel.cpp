/*
 * Keeps a flag and a callback list in one state that a source shares with its tokens, while
 * registrations refer to it weakly. on_cancel() adds to the list, destroying a registration
 * removes its entry, and cancel_state() sets the flag and takes the whole list. Callbacks run
 * after the mutex is released, so they may register, unregister or cancel on the same state.
 */
#include "vcam/runtime/cancel.hpp"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace vcam::rt {

namespace detail {
struct CancelState {
  std::mutex mutex;
  bool cancelled = false;
  std::uint64_t next_id = 1;
  // In the order they were registered (ids ascending). A vector, not a map: a wait registers and
  // unregisters once per item, and a vector keeps its storage from one to the next.
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> callbacks;
  // A child's link to its parent, dropped with the child.
  CancelRegistration parent_link;
};
}  // namespace detail

CancelRegistration::CancelRegistration(CancelRegistration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

CancelRegistration& CancelRegistration::operator=(CancelRegistration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

CancelRegistration::~CancelRegistration() {
  reset();
}

void CancelRegistration::reset() {
  if (auto state = state_.lock()) {
    // Declared outside the locked block, so the callback and whatever it captured are destroyed
    // after the mutex is released; their destructors may come back to this state.
    std::move_only_function<void()> dropped;
    {
      std::lock_guard lock(state->mutex);
      auto it = std::find_if(state->callbacks.begin(), state->callbacks.end(),
                             [this](const auto& entry) { return entry.first == id_; });
      if (it != state->callbacks.end()) {
        dropped = std::move(it->second);
        state->callbacks.erase(it);
      }
    }
  }
  state_.reset();
  id_ = 0;
}

bool CancelToken::cancelled() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

CancelRegistration CancelToken::on_cancel(std::move_only_function<void()> fn) const {
  if (!state_) return {};
  {
    std::lock_guard lock(state_->mutex);
    // The check and the insertion share one lock, so a concurrent cancel either finds the callback
    // in the list or makes this call run it at once.
    if (!state_->cancelled) {
      auto id = state_->next_id++;
      state_->callbacks.emplace_back(id, std::move(fn));
      return CancelRegistration(state_, id);
    }
  }
  fn();
  return {};
}

CancelSource::CancelSource() : state_(std::make_shared<detail::CancelState>()) {}

CancelSource CancelSource::child_of(const CancelToken& parent) {
  CancelSource child;
  // Weak, because the parent's list holds this callback: a strong pointer would keep the child's
  // state, and with it the link that unregisters the callback, alive after the child is dropped.
  std::weak_ptr<detail::CancelState> weak = child.state_;
  auto link = parent.on_cancel([weak] {
    if (auto state = weak.lock()) CancelSource::cancel_state(state);
  });
  std::lock_guard lock(child.state_->mutex);
  child.state_->parent_link = std::move(link);
  return child;
}

void CancelSource::cancel() const {
  cancel_state(state_);
}

void CancelSource::cancel_state(const std::shared_ptr<detail::CancelState>& state) {
  std::vector<std::pair<std::uint64_t, std::move_only_function<void()>>> callbacks;
  {
    std::lock_guard lock(state->mutex);
    if (state->cancelled) return;
    state->cancelled = true;
    callbacks.swap(state->callbacks);
  }
  for (auto& [id, fn] : callbacks) fn();
}

}  // namespace vcam::rt
