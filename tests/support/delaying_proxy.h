#pragma once
// A player far from the relay: a TCP proxy on 127.0.0.1 that forwards each direction
// through a timed queue. Every chunk read is written `delay ± jitter` after it arrived,
// never before the chunk ahead of it, so the bytes keep their order; an end of stream is
// passed on after the data before it. Only 127.0.0.1, both sides.
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace corvane::testing {

struct ProxyDelays {
  std::chrono::milliseconds up{0};      ///< client to target
  std::chrono::milliseconds down{0};    ///< target to client
  std::chrono::milliseconds jitter{0};  ///< each chunk's delay varies by up to this, either way
};

class DelayingProxy {
 public:
  /// Listens on a free port of 127.0.0.1 and forwards to 127.0.0.1:`targetPort`.
  DelayingProxy(int targetPort, ProxyDelays delays, uint32_t seed = 1);
  ~DelayingProxy();
  DelayingProxy(const DelayingProxy&) = delete;
  DelayingProxy& operator=(const DelayingProxy&) = delete;

  bool ok() const { return listenFd_ >= 0; }
  int port() const { return port_; }
  std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  struct Connection;
  void acceptLoop();

  int targetPort_;
  ProxyDelays delays_;
  uint32_t seed_;
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::list<std::unique_ptr<Connection>> connections_;
  std::thread acceptor_;
};

}  // namespace corvane::testing
