// What a sound writer holds between the room's deliveries and the graph's cycles. The room delivers
// 10 ms at a time, and on a busy machine nothing for a while and then several at once; the graph
// takes a cycle's worth at each of its cycles, on its own clock. A cycle that finds too little is a
// starvation: the listener hears silence for the rest, and the audio that comes late is heard that
// much later.
//
// The queue keeps a spare for the deliveries' jitter and no more. It starts at `start_spare` (a
// stream's first seconds stall most); a starvation raises it to the shortfall the stall caused (in
// whole quanta, at most `max_spare`), so the next stall of that length is bridged; every
// `calm_windows` windows without one it comes down a quantum, to one quantum at the least. A window
// is the cycles that take `window` samples between them (a second's worth, whatever size the
// graph's cycles are): audio that stayed queued through all of them is a lag the jitter did not
// need, and all of it but the spare goes, oldest first. Past `capacity` samples, a push drops the
// oldest.
//
// A hold keeps that much more on top of the spare (the sound waiting for a picture that comes
// later): raised, the next cycles give silence for the difference before the queue's sound;
// lowered, the next window's trim drops the difference.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace vcam {

struct FeedQueueShape {
  std::size_t capacity;     // samples
  std::size_t quantum;      // samples: what the spare grows and shrinks by
  std::size_t start_spare;  // samples
  std::size_t max_spare;    // samples
  std::size_t window;       // samples taken
  int calm_windows;
};

class FeedQueue {
 public:
  explicit FeedQueue(FeedQueueShape shape);

  // Queues `samples`; a NaN is queued as silence, an infinity as full scale of its sign.
  void push(std::span<const float> samples);
  // Empties the queue, as at a stream's start; what it learnt of the stalls stays, and so does the
  // hold, which the next cycles give as silence first.
  void clear();
  void set_hold(std::size_t samples);
  // One cycle: fills the front of `out` from the queue and returns how many samples it gave.
  std::size_t take(std::span<float> out);

  [[nodiscard]] std::size_t size() const { return size_; }
  [[nodiscard]] std::size_t spare() const { return spare_; }
  [[nodiscard]] std::size_t hold() const { return hold_; }

 private:
  void end_window();

  FeedQueueShape shape_;
  std::vector<float> ring_;
  std::size_t start_ = 0, size_ = 0;
  bool fed_ = false;           // a push came since the start: an empty cycle before it is no stall
  std::size_t spare_;          // samples kept for the jitter
  std::size_t hold_ = 0;       // samples kept on top of the spare
  std::size_t owed_ = 0;       // silence the next cycles give before the queue's sound
  std::size_t shortfall_ = 0;  // samples missing over the cycles of the stall going on
  std::size_t low_water_;      // the least left after a cycle in this window
  std::size_t taken_ = 0;      // in this window
  int calm_ = 0;               // windows since the last starvation
  bool starved_in_window_ = false;
};

}  // namespace vcam
