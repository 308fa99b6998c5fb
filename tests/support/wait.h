#pragma once
// Waiting on a condition with a deadline instead of sleeping a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace corvane::testing {

/// Polls `condition` every `step` until it holds (true) or `deadline` passes (false).
inline bool waitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10),
                      std::chrono::milliseconds step = std::chrono::milliseconds(2)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (true) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
}

}  // namespace corvane::testing
