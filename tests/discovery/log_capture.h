#pragma once
// Collects the messages logged while it lives (date, time and line end removed).
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.h"

namespace corvane::testing {

class LogCapture {
 public:
  LogCapture() {
    setLogObserverForTesting([this](std::string_view line) {
      // "YYYY/MM/DD HH:MM:SS " then the message and "\n".
      line.remove_prefix(std::min<size_t>(20, line.size()));
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      std::lock_guard lock(mutex_);
      messages_.emplace_back(line);
    });
  }
  ~LogCapture() { setLogObserverForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> messages() const {
    std::lock_guard lock(mutex_);
    return messages_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> messages_;
};

}  // namespace corvane::testing
