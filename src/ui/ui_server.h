#pragma once
// The control page's HTTP server on the loopback interface: one network thread runs a
// coroutine per connection (keep-alive); requests that may block on the backend (every
// POST) are answered on a small worker pool, so a slow join never holds up the page's
// state polls.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "common/error.h"
#include "ui/ui_api.h"
#include "ui/ui_backend.h"

namespace corvane::ui {

inline constexpr uint16_t kPreferredUiPort = 38473;

/// Bounds that keep a misbehaving page or client from tying the server up.
struct UiServerLimits {
  size_t maxHeaderBytes = 16 * 1024;
  size_t maxBodyBytes = 64 * 1024;
  /// A whole request (header and body), and a whole answer, within this time.
  std::chrono::milliseconds requestTimeout{10000};
  /// A kept-alive connection waits this long for its next request.
  std::chrono::milliseconds idleTimeout{60000};
  /// Connections open at once. One more closes the connection that has waited longest
  /// for its next request; when every one is busy with a request it is answered 503.
  size_t maxConnections = 32;
  size_t workerThreads = 4;
};

class UiServer {
 public:
  /// Listens on 127.0.0.1:`preferredPort`, else on any free loopback port, and serves
  /// `page` at "/" (it must outlive the server). The error is the second listen's.
  static Result<std::unique_ptr<UiServer>> start(UiBackend backend, uint16_t preferredPort, std::string_view page,
                                                 UiServerLimits limits = {});
  ~UiServer();
  UiServer(const UiServer&) = delete;
  UiServer& operator=(const UiServer&) = delete;

  uint16_t port() const { return port_; }
  /// "http://127.0.0.1:PORT".
  std::string url() const;
  /// Closes the listener and every connection, waits for requests being handled.
  void stop();

 private:
  struct Shared;
  UiServer(std::shared_ptr<Shared> shared, uint16_t port);

  std::unique_ptr<boost::asio::io_context> context_;
  std::shared_ptr<Shared> shared_;
  uint16_t port_;
  std::thread networkThread_;
  bool stopped_ = false;
};

}  // namespace corvane::ui
