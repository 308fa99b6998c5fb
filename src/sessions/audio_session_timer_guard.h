#pragma once
// What an armed synced start holds besides its handle: the manager may go away (tests
// make and drop managers; the process one lives forever) while a timer is pending on a
// queue that outlives it. The destructor waits for a start in progress and turns every
// later one into a no-op.
#include <mutex>

#include "sessions/audio_session_manager.h"

namespace corvane {

struct AudioSessionManager::TimerGuard {
  std::mutex mu;  // held while a start runs; a leaf apart from what the start takes
  bool alive = true;

  /// Runs `action` unless the manager is gone; false when it was.
  template <typename Action>
  bool runIfAlive(Action&& action) {
    std::lock_guard lock(mu);
    if (!alive) return false;
    action();
    return true;
  }
  void retire() {
    std::lock_guard lock(mu);
    alive = false;
  }
};

}  // namespace corvane
