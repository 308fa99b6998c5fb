/*
 * Pairs an atomic run value with an event descriptor: store changes both under a mutex, and
 * sleepFor polls the descriptor so a sleep ends as soon as the flag turns false.
 */
#include "common/run_flag.h"

#include <cerrno>
#include <system_error>

namespace corvane {

RunFlag::RunFlag(bool running) : running_(running) {
  if (!ended_) throw std::system_error(errno, std::generic_category(), "eventfd for the run flag");
  if (!running) ended_.signal();
}

void RunFlag::store(bool running) {
  std::lock_guard lock(storeMutex_);
  if (running_.load() == running) return;
  if (running) {
    // Cleared before the value is set, so a loop that reads true never polls a descriptor that is
    // still readable.
    ended_.clear();
    running_.store(true);
  } else {
    // The value first: a waiter woken by the descriptor finds the flag false.
    running_.store(false);
    ended_.signal();
  }
}

bool RunFlag::sleepFor(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  const int ended = endedFd();
  while (load()) {
    // Rounded up, so 0.3 ms left waits 1 ms instead of ending the sleep early.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    waitUntilReadable(std::span<const int>(&ended, 1), left);
  }
  return false;
}

}  // namespace corvane
