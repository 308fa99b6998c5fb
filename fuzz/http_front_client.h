#pragma once
// The client side of the HTTP front-end targets: the input goes as it is, over a
// loopback connection, to a server running in this process, and what comes back is
// checked. The server's own code reads it (its accept loop, its connection coroutine,
// its parser), so the fuzzer reaches what a client on the network reaches.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

namespace corvane::fuzz {

/// connect() that a signal does not break: libFuzzer's timeout alarm interrupts a
/// blocking connect, whose handshake then goes on without it, so the outcome is
/// awaited rather than taken for a refusal.
inline bool connectRestarting(int fd, const sockaddr_in& address) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return true;
  if (errno != EINTR && errno != EINPROGRESS) return false;
  pollfd writable{fd, POLLOUT, 0};
  while (::poll(&writable, 1, -1) < 0) {
    if (errno != EINTR) return false;
  }
  int error = 0;
  socklen_t length = sizeof error;
  return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

/// Sends `request` to 127.0.0.1:`port`, ends the sending side and returns everything the
/// server sends until it closes the connection.
inline std::string exchange(uint16_t port, std::string_view request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(fd >= 0, "a socket for the client");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  check(connectRestarting(fd, address), "the server accepts");
  // A server that never ends the connection is a finding, not a hang of the fuzzer.
  timeval limit{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  while (!request.empty()) {
    ssize_t n = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    check(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)), "the server reads what it is sent");
    if (n <= 0) break;  // refused and closed before the rest arrived
    request.remove_prefix(static_cast<size_t>(n));
  }
  ::shutdown(fd, SHUT_WR);
  std::string received;
  char chunk[16 * 1024];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    check(!(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)), "the server ends the connection after the client's end");
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  // Reset rather than wait in TIME_WAIT: a run makes many thousands of connections.
  linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  ::close(fd);
  return received;
}

/// What comes back is a run of whole HTTP responses, and one that closes the connection
/// is the last: after a refusal of its framing no hidden request may be answered.
inline void checkResponses(std::string_view received) {
  namespace http = boost::beast::http;
  while (!received.empty()) {
    http::response_parser<http::string_body> parser;
    parser.eager(true);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    boost::beast::error_code ec;
    size_t used = parser.put(boost::asio::buffer(received.data(), received.size()), ec);
    check(!ec && parser.is_done(), "the server sends whole HTTP responses");
    received.remove_prefix(used);
    check(parser.get().keep_alive() || received.empty(), "nothing follows a response that closes the connection");
  }
}

}  // namespace corvane::fuzz
