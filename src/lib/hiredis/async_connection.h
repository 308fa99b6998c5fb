#pragma once
// One connection to a Redis server on an Asio event loop, kept up by itself: when the
// server is gone, commands fail at once with "storage unavailable" and the connection is
// tried again every `reconnectDelay`. A subscriber connection subscribes again after
// each reconnect. Not thread-safe: use it from the thread that runs its io_context.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "lib/hiredis/redis_reply.h"
#include "lib/hiredis/redis_url.h"

struct redisAsyncContext;

namespace corvane::hiredis {

inline constexpr std::string_view kUnavailable = "storage unavailable";
inline constexpr std::string_view kTimedOut = "storage timed out";

struct ConnectionOptions {
  std::chrono::milliseconds reconnectDelay{250};
  std::chrono::milliseconds commandTimeout{5000};  ///< then the connection is dropped and made again
};

class AsyncConnection {
 public:
  AsyncConnection(boost::asio::io_context& io, ServerAddress address, ConnectionOptions options = {});
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  /// Starts connecting (and reconnecting whenever the link is lost).
  void start();
  bool connected() const { return connected_; }

  /// Sends one command; its reply (a Redis error reply is a reply, not an Error), or
  /// "storage unavailable" / "storage timed out".
  boost::asio::awaitable<Result<Reply>> command(std::vector<std::string> args);

  /// Makes this a subscriber of `channel`: `onMessage` gets each message's payload;
  /// `onSubscribed` runs each time the subscription is in place (again after a lost
  /// link, when messages may have been missed). Call before start().
  void subscribe(std::string channel, std::function<void(std::string_view)> onMessage,
                 std::function<void()> onSubscribed = {});

 private:
  static void onConnect(const redisAsyncContext* context, int status);
  static void onDisconnect(const redisAsyncContext* context, int status);
  static void onReply(redisAsyncContext* context, void* reply, void* privdata);
  static void onSubscriptionReply(redisAsyncContext* context, void* reply, void* privdata);

  void connect();
  void linkLost();
  void dropLink();

  boost::asio::io_context& io_;
  ServerAddress address_;
  ConnectionOptions options_;
  boost::asio::steady_timer retry_;
  redisAsyncContext* context_ = nullptr;
  bool connected_ = false;
  bool stopping_ = false;
  std::string channel_;
  std::function<void(std::string_view)> onMessage_;
  std::function<void()> onSubscribed_;
};

}  // namespace corvane::hiredis
