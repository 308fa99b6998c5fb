#pragma once
// One-shot timers for synced starts. All timers of the process share one thread that
// sleeps until the earliest deadline, so armed starts cost no thread each. Deadlines
// are local Unix milliseconds read from an injected clock: tests drive time by hand.
#include <cstdint>
#include <functional>
#include <memory>

namespace corvane {

/// A pending timer. Cancelling one that has fired, or cancelling twice, does nothing.
class TimerHandle {
 public:
  virtual ~TimerHandle() = default;
  virtual void cancel() = 0;
};
using TimerHandlePtr = std::shared_ptr<TimerHandle>;

class TimerQueue {
 public:
  virtual ~TimerQueue() = default;
  /// Runs `action` once at local Unix time `deadlineMs` (at once when it has passed),
  /// on the queue's thread; an action must not block for long.
  virtual TimerHandlePtr scheduleAt(int64_t deadlineMs, std::function<void()> action) = 0;
  virtual int64_t nowMs() = 0;
};
using TimerQueuePtr = std::shared_ptr<TimerQueue>;

/// The real queue on the wall clock, with its own thread (started on first use).
TimerQueuePtr newSystemTimerQueue();

/// A queue on a hand-driven clock: `advanceTo` runs every action due, in deadline order,
/// on the calling thread.
class ManualTimerQueue : public TimerQueue {
 public:
  explicit ManualTimerQueue(int64_t startMs);
  TimerHandlePtr scheduleAt(int64_t deadlineMs, std::function<void()> action) override;
  int64_t nowMs() override;
  void advanceTo(int64_t nowMs);
  void advanceBy(int64_t ms) { advanceTo(nowMs() + ms); }
  size_t pending();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane
