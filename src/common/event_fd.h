#pragma once
// A Linux eventfd used as a level: readable from `signal()` until `clear()`. Threads
// that wait on descriptors (poll, inotify) wake on it without reading it.
#include <chrono>
#include <span>

#include "common/unique_fd.h"

namespace corvane {

class EventFd {
 public:
  /// Non-blocking and close-on-exec; empty (false) when the kernel refuses one.
  EventFd();

  explicit operator bool() const { return static_cast<bool>(fd_); }
  int fd() const { return fd_.get(); }

  /// Makes it readable (again and again is the same).
  void signal() const;
  /// Makes it unreadable until the next `signal`.
  void clear() const;

 private:
  UniqueFd fd_;
};

/// Waits up to `timeout` until one of `fds` is readable (a signal cuts the wait short).
void waitUntilReadable(std::span<const int> fds, std::chrono::milliseconds timeout);

}  // namespace corvane
