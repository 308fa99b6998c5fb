/*
 * Forwards each accepted loopback connection to the target port through two TimedPipe objects, one
 * per direction. Each pipe has a reader thread that feeds a locked queue and a writer thread that
 * drains it at each chunk's release time. Teardown follows a fixed order: stop flag, listening
 * socket shut, accept thread joined, then each Connection shuts its sockets before its threads are
 * joined and its descriptors closed.
 */
#include "delaying_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <random>
#include <vector>

namespace corvane::testing {

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

// MSG_NOSIGNAL makes a write to a closed peer return an error instead of raising SIGPIPE in the
// test process; short sends loop over the rest.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// One direction: a reader thread queues what arrives with its release time, a writer
// thread writes each chunk at its time.
class TimedPipe {
 public:
  // Destroy only after `from` has been shut down: only then does the reader's recv return, and its
  // end marker is what stops the writer.
  TimedPipe(int from, int to, std::chrono::milliseconds delay, std::chrono::milliseconds jitter, uint32_t seed)
      : from_(from), to_(to), delay_(delay), jitter_(jitter), random_(seed) {
    reader_ = std::thread([this] { readLoop(); });
    writer_ = std::thread([this] { writeLoop(); });
  }
  ~TimedPipe() {
    reader_.join();
    writer_.join();
  }

 private:
  struct Chunk {
    Clock::time_point release;
    std::vector<char> bytes;  // empty: the end of the stream
  };

  void readLoop() {
    std::vector<char> buffer(64 * 1024);
    while (true) {
      const ssize_t n = ::recv(from_, buffer.data(), buffer.size(), 0);
      // A zero or failed read still queues an empty chunk, so the end reaches the writer behind
      // every chunk already queued.
      push(n > 0 ? std::vector<char>(buffer.begin(), buffer.begin() + n) : std::vector<char>{});
      if (n <= 0) return;
    }
  }

  void push(std::vector<char> bytes) {
    auto delay = std::chrono::duration_cast<Clock::duration>(delay_);
    if (jitter_.count() > 0) {
      // Drawn in microseconds: a 50 ms delay with 10 ms jitter becomes 40 to 60 ms; a negative
      // total only puts the release in the past, so the chunk is written at once.
      std::uniform_int_distribution<int64_t> spread(-jitter_.count() * 1000, jitter_.count() * 1000);
      delay += std::chrono::microseconds(spread(random_));
    }
    std::lock_guard lock(mu_);
    // Never before the chunk ahead of it: the bytes keep their order.
    Clock::time_point release = std::max(Clock::now() + delay, lastRelease_);
    // Example: one chunk is due at 60 ms, and the next arrives at 5 ms with a 40 ms delay; the
    // next is released at 60 ms, not 45 ms.
    lastRelease_ = release;
    queue_.push_back({release, std::move(bytes)});
    ready_.notify_one();
  }

  void writeLoop() {
    while (true) {
      Chunk chunk;
      {
        std::unique_lock lock(mu_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        chunk = std::move(queue_.front());
        queue_.pop_front();
      }
      std::this_thread::sleep_until(chunk.release);  // the network's delay itself
      if (chunk.bytes.empty() || !writeAll(to_, chunk.bytes.data(), chunk.bytes.size())) {
        ::shutdown(to_, SHUT_WR);
        return;
      }
    }
  }

  int from_, to_;
  std::chrono::milliseconds delay_, jitter_;
  std::mt19937 random_;
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<Chunk> queue_;
  Clock::time_point lastRelease_{};
  std::thread reader_, writer_;
};

}  // namespace

struct DelayingProxy::Connection {
  Connection(int client, int target, const ProxyDelays& delays, uint32_t seed)
      : client(client), target(target) {
    up = std::make_unique<TimedPipe>(client, target, delays.up, delays.jitter, seed);
    down = std::make_unique<TimedPipe>(target, client, delays.down, delays.jitter, seed + 1);
  }
  ~Connection() {
    ::shutdown(client, SHUT_RDWR);
    ::shutdown(target, SHUT_RDWR);
    // The pipes are joined before the descriptors close, so no thread touches a descriptor number
    // the process may already have reused.
    up.reset();
    down.reset();
    ::close(client);
    ::close(target);
  }
  int client, target;
  std::unique_ptr<TimedPipe> up, down;
};

DelayingProxy::DelayingProxy(int targetPort, ProxyDelays delays, uint32_t seed)
    : targetPort_(targetPort), delays_(delays), seed_(seed) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof(address);
  // Port 0 lets the kernel choose a free port, which getsockname reads back; on any failure
  // listenFd_ stays -1, ok() is false and no accept thread starts.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return;
  }
  listenFd_ = fd;
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

DelayingProxy::~DelayingProxy() {
  if (listenFd_ < 0) return;
  {
    std::lock_guard lock(mu_);
    // Set under the lock before the shutdown, so a client accepted just before it is closed and
    // the loop returns instead of adding a Connection.
    stopping_ = true;
  }
  ::shutdown(listenFd_, SHUT_RDWR);  // ends the accept
  acceptor_.join();
  ::close(listenFd_);
  std::lock_guard lock(mu_);
  connections_.clear();
}

void DelayingProxy::acceptLoop() {
  for (uint32_t n = 0;; ++n) {
    const int client = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) return;
    const int target = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = loopback(targetPort_);
    if (target < 0 || ::connect(target, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      if (target >= 0) ::close(target);
      ::close(client);
      continue;
    }
    // Nagle's algorithm off on both sockets, so small writes are not held back beyond the
    // configured delay.
    noDelay(client);
    noDelay(target);
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(client);
      ::close(target);
      return;
    }
    // Connection n seeds its pipes with seed_ + 2n and seed_ + 2n + 1, so pipes never share a
    // seed; n also counts accepts whose connect failed.
    connections_.push_back(std::make_unique<Connection>(client, target, delays_, seed_ + 2 * n));
  }
}

}  // namespace corvane::testing
