#pragma once
// A log line that may repeat at most once a second: a failure that recurs in a tight
// loop (accept out of descriptors) must not flood the log. The lines held back are
// counted in the next one.
#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/log.h"

namespace corvane::relay {

class ThrottledLog {
 public:
  using Clock = std::chrono::steady_clock;

  /// Logs `line` unless a line went out less than a second ago.
  void log(std::string_view line, Clock::time_point now = Clock::now()) {
    if (logged_ && now - last_ < std::chrono::seconds(1)) {
      ++held_;
      return;
    }
    if (held_ > 0) {
      logf("{} ({} more like it in the last second not logged)", line, held_);
    } else {
      logLine(line);
    }
    logged_ = true;
    last_ = now;
    held_ = 0;
  }

 private:
  bool logged_ = false;
  Clock::time_point last_{};
  size_t held_ = 0;
};

}  // namespace corvane::relay
