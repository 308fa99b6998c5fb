#include "common/run_flag.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdint>
#include <system_error>

namespace corvane {

namespace {

void makeReadable(int fd) {
  const uint64_t one = 1;
  // An eventfd counter at 1 cannot overflow: the write never blocks or fails.
  [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
}

void makeUnreadable(int fd) {
  uint64_t count = 0;
  // Non-blocking: an already empty counter reads EAGAIN, which leaves it empty.
  [[maybe_unused]] const ssize_t got = ::read(fd, &count, sizeof count);
}

}  // namespace

RunFlag::RunFlag(bool running) : running_(running), ended_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!ended_) throw std::system_error(errno, std::generic_category(), "eventfd for the run flag");
  if (!running) makeReadable(ended_.get());
}

void RunFlag::store(bool running) {
  std::lock_guard lock(storeMutex_);
  if (running_.load() == running) return;
  if (running) {
    makeUnreadable(ended_.get());
    running_.store(true);
  } else {
    // The value first: a waiter woken by the descriptor finds the flag false.
    running_.store(false);
    makeReadable(ended_.get());
  }
}

bool RunFlag::sleepFor(std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (load()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return true;
    pollfd ended{endedFd(), POLLIN, 0};
    ::poll(&ended, 1, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
  }
  return false;
}

}  // namespace corvane
