#include "sessions/timer_queue.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "common/clock.h"
#include "common/thread_entry.h"

namespace corvane {

namespace {

/// Timers in firing order: by deadline, then in the order they were armed.
using TimerKey = std::pair<int64_t, uint64_t>;
using TimerMap = std::map<TimerKey, std::function<void()>>;

/// What a handle cancels: the entry of its key in a queue's map, if still there.
template <typename State>
class MapTimerHandle final : public TimerHandle {
 public:
  MapTimerHandle(std::weak_ptr<State> state, TimerKey key) : state_(std::move(state)), key_(key) {}
  void cancel() override {
    auto state = state_.lock();
    if (!state) return;
    std::function<void()> dropped;  // destroyed after the lock is released
    {
      std::lock_guard lock(state->mu);
      auto it = state->timers.find(key_);
      if (it == state->timers.end()) return;
      dropped = std::move(it->second);
      state->timers.erase(it);
    }
    state->wake.notify_all();
  }

 private:
  std::weak_ptr<State> state_;
  TimerKey key_;
};

void runTimerAction(const std::function<void()>& action) {
  // A failing action must not take the other timers (or the process) with it.
  runGuarded("Audio Session: Timer action", action);
}

// ---- the wall-clock queue ----

struct SystemQueueState {
  std::mutex mu;
  std::condition_variable wake;
  TimerMap timers;
  uint64_t nextSeq = 0;
  bool stopping = false;
};

class SystemTimerQueue final : public TimerQueue {
 public:
  SystemTimerQueue() : state_(std::make_shared<SystemQueueState>()) {}

  ~SystemTimerQueue() override {
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
    }
    state_->wake.notify_all();
    if (!worker_.joinable()) return;
    // The last owner may let go from inside an action: the thread then ends by itself.
    if (worker_.get_id() == std::this_thread::get_id()) {
      worker_.detach();
    } else {
      worker_.join();
    }
  }

  TimerHandlePtr scheduleAt(int64_t deadlineMs, std::function<void()> action) override {
    TimerKey key;
    {
      std::lock_guard lock(state_->mu);
      key = {deadlineMs, state_->nextSeq++};
      state_->timers.emplace(key, std::move(action));
      if (!worker_.joinable()) worker_ = std::thread(&SystemTimerQueue::run, state_);
    }
    state_->wake.notify_all();
    return std::make_shared<MapTimerHandle<SystemQueueState>>(state_, key);
  }

  int64_t nowMs() override { return unixMillis(); }

 private:
  static void run(std::shared_ptr<SystemQueueState> state) {
    std::unique_lock lock(state->mu);
    while (!state->stopping) {
      if (state->timers.empty()) {
        state->wake.wait(lock);
        continue;
      }
      auto first = state->timers.begin();
      const int64_t wait = first->first.first - unixMillis();
      if (wait > 0) {
        // Woken early by a new earlier timer, a cancel or the end; the wall clock is
        // read again after every wake, so a clock step is followed.
        state->wake.wait_for(lock, std::chrono::milliseconds(wait));
        continue;
      }
      std::function<void()> action = std::move(first->second);
      state->timers.erase(first);
      lock.unlock();
      runTimerAction(action);
      action = nullptr;  // whatever it holds goes before the lock is taken again
      lock.lock();
    }
  }

  std::shared_ptr<SystemQueueState> state_;
  std::thread worker_;  // guarded by state_->mu until joined
};

}  // namespace

TimerQueuePtr newSystemTimerQueue() { return std::make_shared<SystemTimerQueue>(); }

// ---- the hand-driven queue ----

struct ManualTimerQueue::State {
  std::mutex mu;
  std::condition_variable wake;  // unused; MapTimerHandle notifies it
  TimerMap timers;
  uint64_t nextSeq = 0;
  int64_t now = 0;
};

ManualTimerQueue::ManualTimerQueue(int64_t startMs) : state_(std::make_shared<State>()) { state_->now = startMs; }

TimerHandlePtr ManualTimerQueue::scheduleAt(int64_t deadlineMs, std::function<void()> action) {
  std::lock_guard lock(state_->mu);
  const TimerKey key{deadlineMs, state_->nextSeq++};
  state_->timers.emplace(key, std::move(action));
  return std::make_shared<MapTimerHandle<State>>(state_, key);
}

int64_t ManualTimerQueue::nowMs() {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

void ManualTimerQueue::advanceTo(int64_t nowMs) {
  while (true) {
    std::function<void()> action;
    {
      std::lock_guard lock(state_->mu);
      auto first = state_->timers.begin();
      if (first == state_->timers.end() || first->first.first > nowMs) {
        state_->now = std::max(state_->now, nowMs);
        return;
      }
      // While an action runs, the clock reads its deadline (never going back).
      state_->now = std::max(state_->now, first->first.first);
      action = std::move(first->second);
      state_->timers.erase(first);
    }
    runTimerAction(action);
  }
}

size_t ManualTimerQueue::pending() {
  std::lock_guard lock(state_->mu);
  return state_->timers.size();
}

}  // namespace corvane
