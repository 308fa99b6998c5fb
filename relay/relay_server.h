#pragma once
// The relay's HTTP side: one listener, one coroutine per connection (keep-alive), the
// two endpoints, and held polls as suspended coroutines on timers, so one thread holds
// thousands of them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/verb.hpp>

#include <memory>
#include <string>
#include <variant>

#include "common/error.h"
#include "relay/event_store.h"
#include "relay/http_answer.h"
#include "relay/poll_waiters.h"
#include "relay/relay_options.h"
#include "relay/services.h"
#include "relay/test_faults.h"

namespace corvane::relay {

inline constexpr std::string_view kSendPath = "/trailmakers/corvane/send.php";
inline constexpr std::string_view kReceivePath = "/trailmakers/corvane/receive.php";
inline constexpr std::string_view kClientHeader = "X-Corvane-Client";

/// What the relay keeps of a request once it has been read: the parser and its header
/// fields are gone before a poll is held, so a held poll costs little memory.
struct IncomingRequest {
  boost::beast::http::verb method = boost::beast::http::verb::unknown;
  std::string target;
  std::string client;  ///< "X-Corvane-Client", empty when absent
  std::string body;
  unsigned version = 11;
  bool keepAlive = true;
};

class RelayServer : public std::enable_shared_from_this<RelayServer> {
 public:
  /// Binds the listener and starts accepting on `context`. Every coroutine keeps the
  /// server alive, so it lasts until `context` is stopped and destroyed.
  static Result<std::shared_ptr<RelayServer>> start(boost::asio::io_context& context, RelayOptions options,
                                                    std::unique_ptr<EventStore> store, ServiceTable services);

  boost::asio::ip::tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

  RelayServer(boost::asio::io_context& context, RelayOptions options, std::unique_ptr<EventStore> store,
              ServiceTable services);

 private:
  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<RelayServer> self);
  static boost::asio::awaitable<void> expiryLoop(std::shared_ptr<RelayServer> self);
  static boost::asio::awaitable<void> runSession(std::shared_ptr<RelayServer> self,
                                                 boost::asio::ip::tcp::socket socket);

  /// The endpoint a request is for, or the answer that refuses it (404, 405).
  std::variant<Endpoint, HttpAnswer> route(const IncomingRequest& request) const;
  boost::asio::awaitable<HttpAnswer> serveEndpoint(Endpoint endpoint, const IncomingRequest& request);
  HttpAnswer serveSend(const IncomingRequest& request);

  boost::asio::io_context& context_;
  RelayOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::unique_ptr<EventStore> store_;
  ServiceTable services_;
  PollWaiters waiters_;
  FaultInjector faults_;
};

}  // namespace corvane::relay
