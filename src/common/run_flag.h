#pragma once
// The run flag the long-lived loops share: true while the daemon runs. Beside its value
// it keeps a descriptor that is readable exactly while the flag is false, so a loop
// that waits on descriptors (inotify, a socket) or sleeps between steps sees the run
// end at once, and none has to wake on a timer just to look at the flag.
#include <atomic>
#include <chrono>
#include <mutex>

#include "common/event_fd.h"

namespace corvane {

class RunFlag {
 public:
  /// Throws std::system_error when the kernel refuses the descriptor.
  explicit RunFlag(bool running = false);
  RunFlag(const RunFlag&) = delete;
  RunFlag& operator=(const RunFlag&) = delete;

  bool load() const noexcept { return running_.load(); }
  void store(bool running);
  RunFlag& operator=(bool running) {
    store(running);
    return *this;
  }

  /// Readable (POLLIN) while the flag is false. Waiters poll it and never read it.
  int endedFd() const { return ended_.fd(); }

  /// Sleeps up to `timeout`, less when the flag goes false; true when it is still true.
  bool sleepFor(std::chrono::milliseconds timeout) const;

 private:
  std::atomic<bool> running_;
  std::mutex storeMutex_;  // keeps the value and the descriptor's state in one order
  EventFd ended_;
};

}  // namespace corvane
