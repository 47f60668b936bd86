#include "vcam/runtime/event.hpp"

namespace vcam::rt {

void Event::set() {
  std::vector<Resumer<Unit>> waiters;
  {
    std::lock_guard lock(mutex_);
    if (set_) return;
    set_ = true;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter(Unit{});
}

bool Event::is_set() const {
  std::lock_guard lock(mutex_);
  return set_;
}

asio::awaitable<void> Event::wait() {
  auto wait = [this](Resumer<Unit> resume) {
    {
      std::lock_guard lock(mutex_);
      if (!set_) {
        waiters_.push_back(std::move(resume));
        return;
      }
    }
    resume(Unit{});
  };
  auto op = suspend_until<Unit>(std::move(wait));  // named: see Receiver::next
  co_await std::move(op);
}

}  // namespace vcam::rt
