// When a sink whose writer is closed may open one, shared by the camera's sink and the
// microphone's: at once the first time, then at most once per interval, counted from the end of
// the last attempt (a failed attempt, and a writer that ended without ever linking, which was a
// failed attempt after all, start the wait; a writer lost later reopens once the last attempt is
// an interval old). And one text per cause: `failed` says whether a failure's text
// differs from the last one's, so that a caller logs one line per episode. Not thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "vcam/runtime/clock.hpp"

namespace vcam {

inline constexpr std::chrono::seconds OPEN_RETRY_INTERVAL{2};

class OpenPolicy {
 public:
  explicit OpenPolicy(std::shared_ptr<const rt::MonotonicClock> clock,
                      std::chrono::steady_clock::duration interval = OPEN_RETRY_INTERVAL)
      : clock_(std::move(clock)), interval_(interval) {}

  [[nodiscard]] bool may_open() const { return !last_ || clock_->now() - *last_ >= interval_; }
  // An attempt ended, either way: the wait starts now.
  void ended() { last_ = clock_->now(); }
  // Whether `why` is news: a first failure, or one whose text differs from the last one's.
  [[nodiscard]] bool failed(std::string why) {
    const bool news = why != failure_;
    failure_ = std::move(why);
    return news;
  }
  void opened() { failure_.clear(); }
  // The next push may open at once. The last failure's text is kept: the same cause again is no
  // news.
  void forget() { last_.reset(); }

 private:
  std::shared_ptr<const rt::MonotonicClock> clock_;
  std::chrono::steady_clock::duration interval_;
  std::optional<rt::MonotonicClock::time_point> last_;
  std::string failure_;
};

}  // namespace vcam
