/*
 * A blocking loopback TCP client. The constructor leaves the descriptor empty unless connect
 * succeeds; send writes all bytes or reports failure. closedWithin moves incoming bytes into
 * received_ until the peer closes or time runs out. closed_ is shared: once set, send refuses and
 * closedWithin returns at once.
 */
#include "raw_connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace corvane::testing {

// fd_ takes the socket only after connect succeeds, so any failure leaves connected() false.
RawConnection::RawConnection(int port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) fd_ = std::move(fd);
}

bool RawConnection::send(std::string_view bytes) {
  if (!fd_ || closed_) return false;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test program; partial writes loop until done.
    ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::closedWithin(std::chrono::milliseconds timeout) {
  if (!fd_) return true;
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd watch{fd_.get(), POLLIN, 0};
    // The wait is the time left, clamped to 0 once past the end, so a 0 ms timeout checks once
    // without blocking; EINTR retries with a recomputed wait.
    int ready = ::poll(&watch, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char buffer[4096];
    // MSG_DONTWAIT keeps a spurious readiness from blocking; EAGAIN loops back to poll. A return
    // of 0 is an orderly close, and other errors, such as a reset, also count as closed.
    ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
      received_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      closed_ = true;
    }
  }
  return closed_;
}

}  // namespace corvane::testing
