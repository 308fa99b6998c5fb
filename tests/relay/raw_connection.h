#pragma once
// A bare TCP connection to the relay, for what a well-behaved HTTP client never does:
// staying silent, dribbling a header byte by byte, walking away from a held poll.
#include <chrono>
#include <string>
#include <string_view>

#include "common/unique_fd.h"

namespace corvane::testing {

class RawConnection {
 public:
  /// Connects to 127.0.0.1:`port`; check connected() (the connection may sit in the
  /// relay's backlog before it is accepted).
  explicit RawConnection(int port);

  bool connected() const { return static_cast<bool>(fd_); }
  /// Sends `bytes`; false when the connection is gone.
  bool send(std::string_view bytes);
  /// Reads what arrives for up to `timeout`; true once the relay has closed (or reset)
  /// the connection.
  bool closedWithin(std::chrono::milliseconds timeout);
  /// Everything received so far.
  const std::string& received() const { return received_; }
  /// Closes our end.
  void close() { fd_.reset(); }

 private:
  UniqueFd fd_;
  std::string received_;
  bool closed_ = false;
};

}  // namespace corvane::testing
