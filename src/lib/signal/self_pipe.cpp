#include "lib/signal/self_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace corvane {

SelfPipe::SelfPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  readEnd_ = UniqueFd(fds[0]);
  writeEnd_ = UniqueFd(fds[1]);
}

void SelfPipe::notify(char byte) const noexcept {
  const int saved = errno;
  [[maybe_unused]] ssize_t ignored = ::write(writeEnd_.get(), &byte, 1);
  errno = saved;
}

std::optional<char> SelfPipe::waitForByte() const {
  if (!readEnd_) return std::nullopt;
  while (true) {
    pollfd ready{readEnd_.get(), POLLIN, 0};
    if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return std::nullopt;
    char byte = 0;
    ssize_t n = ::read(readEnd_.get(), &byte, 1);
    if (n == 1) return byte;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return std::nullopt;
  }
}

}  // namespace corvane
