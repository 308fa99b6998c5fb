#include "common/event_fd.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <vector>

namespace corvane {

EventFd::EventFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void EventFd::signal() const {
  const uint64_t one = 1;
  // The counter stays far below its limit: the write never blocks or fails.
  [[maybe_unused]] const ssize_t written = ::write(fd_.get(), &one, sizeof one);
}

void EventFd::clear() const {
  uint64_t count = 0;
  // Non-blocking: an already empty counter reads EAGAIN, which leaves it empty.
  [[maybe_unused]] const ssize_t got = ::read(fd_.get(), &count, sizeof count);
}

void waitUntilReadable(std::span<const int> fds, std::chrono::milliseconds timeout) {
  std::vector<pollfd> waits;
  for (int fd : fds) waits.push_back({fd, POLLIN, 0});
  ::poll(waits.data(), waits.size(), static_cast<int>(std::clamp<int64_t>(timeout.count(), 0, INT_MAX)));
}

}  // namespace corvane
