#pragma once
// The relay's HTTP side: one listener, one coroutine per connection (keep-alive), the
// two endpoints, and held polls as suspended coroutines on timers, so one thread holds
// thousands of them.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/verb.hpp>

#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>

#include "common/error.h"
#include "relay/connection_registry.h"
#include "relay/event_store.h"
#include "relay/http_answer.h"
#include "relay/poll_waiters.h"
#include "relay/rate_limits.h"
#include "relay/relay_metrics.h"
#include "relay/relay_options.h"
#include "relay/send_request.h"
#include "relay/services.h"
#include "relay/test_faults.h"
#include "relay/throttled_log.h"
#include "relay/timed_event_store.h"

namespace corvane::relay {

inline constexpr std::string_view kSendPath = "/trailmakers/corvane/send.php";
inline constexpr std::string_view kReceivePath = "/trailmakers/corvane/receive.php";
inline constexpr std::string_view kClientHeader = "X-Corvane-Client";
inline constexpr std::string_view kHealthPath = "/healthz";
inline constexpr std::string_view kMetricsPath = "/metrics";

/// The pages for operators: whether the storage answers, and the Prometheus metrics.
enum class OperatorPage { health, metrics };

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
  /// server alive, so it lasts until `context` is stopped and destroyed. `postRates`
  /// limits each client's posts (kept where the events are).
  static Result<std::shared_ptr<RelayServer>> start(boost::asio::io_context& context, RelayOptions options,
                                                    std::unique_ptr<EventStore> store, ServiceTable services,
                                                    std::shared_ptr<RateLimits> postRates);

  boost::asio::ip::tcp::endpoint localEndpoint() const { return acceptor_.local_endpoint(); }

  RelayServer(boost::asio::io_context& context, RelayOptions options, std::unique_ptr<EventStore> store,
              ServiceTable services, std::shared_ptr<RateLimits> postRates);

 private:
  static boost::asio::awaitable<void> acceptLoop(std::shared_ptr<RelayServer> self);
  static boost::asio::awaitable<void> expiryLoop(std::shared_ptr<RelayServer> self);
  static boost::asio::awaitable<void> runSession(std::shared_ptr<RelayServer> self,
                                                 boost::asio::ip::tcp::socket socket);

  /// Makes room for a newly accepted connection; false when it must be turned away.
  bool admit();
  /// Reads one request whole within the header, body and idle time limits. Requests
  /// that cannot be read are answered (400, 413) here; nullopt then, or when the client
  /// has gone or was too slow, ends the connection.
  boost::asio::awaitable<std::optional<IncomingRequest>> readRequest(boost::beast::tcp_stream& stream,
                                                                     boost::beast::flat_buffer& buffer,
                                                                     bool firstRequest,
                                                                     ConnectionRegistry::Slot& slot);
  /// The endpoint a request is for, or the answer that refuses it (404, 405).
  std::variant<Endpoint, OperatorPage, HttpAnswer> route(const IncomingRequest& request) const;
  /// The answer, or nullopt when the client of a held poll went away meanwhile.
  boost::asio::awaitable<std::optional<HttpAnswer>> serveEndpoint(Endpoint endpoint, const IncomingRequest& request,
                                                                  boost::asio::ip::tcp::socket& socket);
  boost::asio::awaitable<std::optional<HttpAnswer>> servePoll(const IncomingRequest& request, const Cursor& cursor,
                                                              boost::asio::ip::tcp::socket& socket);
  boost::asio::awaitable<HttpAnswer> serveSend(const IncomingRequest& request);
  boost::asio::awaitable<HttpAnswer> serveOperator(OperatorPage page);
  void logRefusedChannels(const std::string& client, const std::vector<std::string>& channels);

  boost::asio::io_context& context_;
  RelayOptions options_;
  boost::asio::ip::tcp::acceptor acceptor_;
  RelayMetrics metrics_;
  std::unique_ptr<EventStore> store_;  ///< timed: each call's latency goes to the metrics
  size_t heldPolls_ = 0;               ///< polls waiting on their timers now
  ServiceTable services_;
  PollWaiters waiters_;
  FaultInjector faults_;
  SendLimits sendLimits_;
  std::shared_ptr<RateLimits> postRates_;
  ConnectionRegistry connections_;
  ThrottledLog acceptFailureLog_;
  ThrottledLog turnedAwayLog_;
  std::unordered_set<std::string> refusedChannelsLogged_;  ///< clients already logged for it
};

}  // namespace corvane::relay
