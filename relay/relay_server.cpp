#include "relay/relay_server.h"

#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <functional>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "lib/beast/request_parser.h"
#include "relay/receive_request.h"
#include "relay/send_request.h"
#include "relay/send_through_store.h"

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

// Counts a poll as held for as long as it waits on its timer.
class HeldPoll {
 public:
  explicit HeldPoll(size_t& count) : count_(count) { ++count_; }
  ~HeldPoll() { --count_; }
  HeldPoll(const HeldPoll&) = delete;
  HeldPoll& operator=(const HeldPoll&) = delete;

 private:
  size_t& count_;
};

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A write that makes no progress for this long is abandoned (the client stopped reading).
constexpr auto kWriteStallTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;
// The first read of a kept-alive connection's next request: small, since thousands of
// connections may wait in it.
constexpr size_t kFirstReadBytes = 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr size_t kDrainLimit = 64 * 1024 * 1024;
// What the envelope around a poll answer's events takes at most.
constexpr size_t kEnvelopeBytes = 128;
// Clients remembered as already logged for posting on reserved channels; the memory is
// forgotten when it grows past this (the log line then comes once more).
constexpr size_t kLoggedClientsLimit = 100000;

// Form encoding at most triples the payload ("%XX" per byte); the rest is slack for
// other fields.
uint64_t bodyLimitFor(size_t maxPayloadBytes) { return 3 * static_cast<uint64_t>(maxPayloadBytes) + 64 * 1024; }

// Writes one answer, head and body as one gather sequence; false when the connection is
// lost. A client that reads slowly is given time as long as it keeps reading.
awaitable<bool> writeAnswer(beast::tcp_stream& stream, const HttpAnswer& answer, unsigned version, bool keepAlive) {
  std::string head = responseHead(answer, version, keepAlive);
  std::vector<asio::const_buffer> buffers;
  buffers.reserve(answer.bodyParts.size() + 2);
  buffers.push_back(asio::buffer(head));
  if (answer.bodyParts.empty()) {
    buffers.push_back(asio::buffer(answer.body));
  } else {
    for (const auto& part : answer.bodyParts) buffers.push_back(asio::buffer(*part));
  }
  beast::buffers_suffix<std::vector<asio::const_buffer>> rest(buffers);
  bool written = true;
  while (beast::buffer_bytes(rest) > 0) {
    stream.expires_after(kWriteStallTimeout);
    auto [error, n] = co_await stream.async_write_some(rest, kNoThrow);
    if (error) {
      written = false;
      break;
    }
    rest.consume(n);
  }
  stream.expires_never();
  co_return written;
}

// Writes an answer to a request we could not read whole, then ends the connection:
// where the next request would begin is unknown. What the client still sends is read
// and dropped for a while: closing with unread data would reset the connection and
// could destroy the answer before it is read.
awaitable<void> answerAndClose(beast::tcp_stream& stream, const HttpAnswer& answer) {
  if (!co_await writeAnswer(stream, answer, 11, false)) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(kDrainTime);
  std::array<char, 16 * 1024> sink;
  size_t drained = 0;
  while (drained < kDrainLimit) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (readError) break;
    drained += n;
  }
}

beast_http::RequestLimits requestLimits(const RelayOptions& options) {
  return {kHeaderLimit, bodyLimitFor(options.maxPayloadBytes), {}};
}

bool isClientGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == http::error::partial_message ||
         ec == asio::error::bad_descriptor;
}

bool isOutOfDescriptors(const beast::error_code& ec) {
  // Accept reports the system's errno values as they are.
  return ec.value() == EMFILE || ec.value() == ENFILE;
}

// True when the peer of a held poll has closed its end (or the connection broke).
// Data it sent instead means it is still there.
bool peerClosed(tcp::socket& socket) {
  char probe;
  ssize_t n = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

// Turns a connection away when the relay is full and no idle one can make room: a
// short 503 written without waiting (it fits the socket's send buffer), then closed.
void turnAway(tcp::socket& socket) {
  static const std::string answer = [] {
    HttpAnswer busy = jsonError(503, "relay is at its connection limit; try again shortly");
    return responseHead(busy, 11, false) + busy.body;
  }();
  beast::error_code ignored;
  socket.non_blocking(true, ignored);
  socket.write_some(asio::buffer(answer), ignored);
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

std::string_view queryOf(std::string_view target) {
  size_t question = target.find('?');
  return question == std::string_view::npos ? std::string_view{} : target.substr(question + 1);
}

// The test delay before an answer goes out.
awaitable<void> pause(asio::io_context& context, std::chrono::milliseconds delay) {
  asio::steady_timer timer(context, delay);
  co_await timer.async_wait(kNoThrow);
}

// A client's token as the log shows it: a fingerprint, since the token itself is the
// key to the client's events.
std::string fingerprint(const std::string& client) {
  return fmt::format("{:016x}", std::hash<std::string>{}(client));
}

// Builds with the undefined-behaviour sanitizer check an error category's dynamic type
// on its first use, and that check needs a free descriptor. Touching every category
// the server meets while descriptors are free keeps running out of them later what it
// should be: a log line.
void touchErrorCategories() {
  const beast::error_code codes[] = {
      asio::error::no_descriptors, asio::error::eof,       asio::error::operation_aborted,
      asio::error::host_not_found, asio::error::service_not_found, beast::error::timeout,
      http::error::end_of_stream,  boost::system::error_code(EMFILE, boost::system::generic_category())};
  for (const auto& code : codes) {
    if (code.failed()) (void)code.category().name();
  }
}

void logSessionFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logf("corvane-relay: connection failed: {}", e.what());
  } catch (...) {
    logLine("corvane-relay: connection failed");
  }
}

}  // namespace

RelayServer::RelayServer(asio::io_context& context, RelayOptions options, std::unique_ptr<EventStore> store,
                         ServiceTable services, std::shared_ptr<RateLimits> postRates)
    : context_(context),
      options_(std::move(options)),
      acceptor_(context),
      store_(std::make_unique<TimedEventStore>(std::move(store), metrics_)),
      services_(std::move(services)),
      faults_(options_.testFaults),
      sendLimits_{options_.maxPayloadBytes,
                  ClientShare{std::min(options_.clientShareEvents, options_.maxEvents),
                              std::min(options_.clientShareBytes, options_.maxStoreBytes)}},
      postRates_(std::move(postRates)) {}

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::io_context& context, RelayOptions options,
                                                         std::unique_ptr<EventStore> store, ServiceTable services,
                                                         std::shared_ptr<RateLimits> postRates) {
  touchErrorCategories();
  auto server = std::make_shared<RelayServer>(context, std::move(options), std::move(store), std::move(services),
                                              std::move(postRates));
  const RelayOptions& opts = server->options_;
  std::string where = opts.listenAddress + ":" + std::to_string(opts.listenPort);
  beast::error_code ec;
  auto address = asio::ip::make_address(opts.listenAddress, ec);
  if (ec) return Error{"cannot listen on " + where + ": " + ec.message()};
  tcp::endpoint endpoint(address, opts.listenPort);
  auto& acceptor = server->acceptor_;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error{"cannot listen on " + where + ": " + ec.message()};
  // Posts made on other instances wake this one's polls. The store lives as long as
  // the server, so a plain pointer to the waiters is enough.
  server->store_->start([waiters = &server->waiters_](const WakeList& list) { waiters->wake(list); });
  asio::co_spawn(context, acceptLoop(server), logSessionFailure);
  asio::co_spawn(context, expiryLoop(server), logSessionFailure);
  return server;
}

bool RelayServer::admit() {
  if (options_.maxConnections == 0 || connections_.open() < options_.maxConnections) return true;
  return connections_.shedOldestIdle();
}

awaitable<void> RelayServer::acceptLoop(std::shared_ptr<RelayServer> self) {
  asio::steady_timer backoff(self->context_);
  while (self->acceptor_.is_open()) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      self->acceptFailureLog_.log("corvane-relay: accept failed: " + ec.message());
      // Out of descriptors: the connection idle the longest makes room at once; without
      // one, held polls are given a moment to finish.
      if (isOutOfDescriptors(ec) && self->connections_.shedOldestIdle()) continue;
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    if (!self->admit()) {
      self->turnedAwayLog_.log(fmt::format("corvane-relay: {} connections open and none idle: a new one was turned away",
                                           self->connections_.open()));
      turnAway(socket);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    self->connections_.expectSession();
    asio::co_spawn(self->context_, runSession(self, std::move(socket)), logSessionFailure);
  }
}

awaitable<void> RelayServer::expiryLoop(std::shared_ptr<RelayServer> self) {
  asio::steady_timer tick(self->context_);
  while (self->acceptor_.is_open()) {
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(kNoThrow);
    self->store_->expire();
    self->postRates_->prune();
    co_await self->services_.sweep(unixMillis());
  }
}

awaitable<std::optional<IncomingRequest>> RelayServer::readRequest(beast::tcp_stream& stream,
                                                                   beast::flat_buffer& buffer, bool firstRequest,
                                                                   ConnectionRegistry::Slot& slot) {
  slot.markIdle();
  if (!firstRequest && buffer.size() == 0) {
    // Kept alive between requests: the next one may be a while.
    stream.expires_after(options_.idleTimeout);
    auto [idleError, n] = co_await stream.async_read_some(buffer.prepare(kFirstReadBytes), kNoThrow);
    if (idleError) co_return std::nullopt;
    buffer.commit(n);
  }
  beast_http::RequestParser parser(requestLimits(options_));
  // The whole header within its time, however slowly it trickles in.
  stream.expires_after(options_.headerTimeout);
  auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  beast::error_code error = headerError;
  if (!error) {
    slot.markBusy();
    stream.expires_after(options_.bodyTimeout);
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      // libcurl waits up to a second for this before sending a larger body.
      static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
      co_await asio::async_write(stream, asio::buffer(goOn), kNoThrow);
    }
    if (!parser.is_done()) std::tie(error, std::ignore) = co_await http::async_read(stream, buffer, parser, kNoThrow);
  }
  if (error == http::error::body_limit) {  // announced or sent: either is too much
    co_await answerAndClose(stream, jsonError(413, "json_payload too large"));
    co_return std::nullopt;
  }
  if (error) {
    if (!isClientGone(error)) co_await answerAndClose(stream, jsonError(400, "bad request"));
    co_return std::nullopt;
  }
  stream.expires_never();
  auto& message = parser.get();
  co_return IncomingRequest{message.method(), std::string(message.target()), std::string(message[kClientHeader]),
                            std::move(message.body()), message.version(), message.keep_alive()};
}

awaitable<void> RelayServer::runSession(std::shared_ptr<RelayServer> self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  ConnectionRegistry::Slot slot(self->connections_, stream.socket());
  // Capped: a trailer block waits here whole before it is parsed.
  beast::flat_buffer buffer(beast_http::readBufferLimit(requestLimits(self->options_)));
  for (bool first = true;; first = false) {
    std::optional<IncomingRequest> request = co_await self->readRequest(stream, buffer, first, slot);
    if (!request) co_return;
    // Nothing pipelined behind it: give the read buffer back while the request is served.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    std::optional<HttpAnswer> answer;
    auto routed = self->route(*request);
    if (auto* endpoint = std::get_if<Endpoint>(&routed)) {
      answer = co_await self->serveEndpoint(*endpoint, *request, stream.socket());
      if (!answer) co_return;
    } else if (auto* page = std::get_if<OperatorPage>(&routed)) {
      answer = co_await self->serveOperator(*page);
    } else {
      answer = std::move(std::get<HttpAnswer>(routed));
    }
    if (!co_await writeAnswer(stream, *answer, request->version, request->keepAlive)) co_return;
    if (!request->keepAlive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

std::variant<Endpoint, OperatorPage, HttpAnswer> RelayServer::route(const IncomingRequest& request) const {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  Endpoint endpoint;
  http::verb wanted;
  if (path == kHealthPath || path == kMetricsPath) {
    if (request.method != http::verb::get) return jsonError(405, "method not allowed");
    return path == kHealthPath ? OperatorPage::health : OperatorPage::metrics;
  }
  if (path == kSendPath) {
    endpoint = Endpoint::send;
    wanted = http::verb::post;
  } else if (path == kReceivePath) {
    endpoint = Endpoint::receive;
    wanted = http::verb::get;
  } else {
    return jsonError(404, "not found");
  }
  if (request.method != wanted) return jsonError(405, "method not allowed");
  return endpoint;
}

awaitable<std::optional<HttpAnswer>> RelayServer::serveEndpoint(Endpoint endpoint, const IncomingRequest& request,
                                                                tcp::socket& socket) {
  // Test faults act first, the way a broken proxy in front of the relay would.
  auto failure = faults_.failureFor(endpoint);
  auto delay = faults_.delayFor(endpoint);
  std::optional<HttpAnswer> answer;
  // An injected failure stands for a proxy in front of the relay: its body goes out as given.
  const bool injected = failure && !faults_.keepsAnswer();
  if (injected) {
    answer = std::move(*failure);
    failure.reset();
  } else if (request.client.empty()) {
    answer = jsonError(401, "missing X-Corvane-Client header");
  } else if (endpoint == Endpoint::send) {
    answer = co_await serveSend(request);
  } else if (auto cursor = parseReceiveQuery(queryOf(request.target)); !cursor) {
    answer = jsonError(400, cursor.error().message);
  } else {
    answer = co_await servePoll(request, *cursor, socket);
    if (!answer) co_return std::nullopt;
  }
  if (failure) answer->status = failure->status;
  if (delay.count() > 0) co_await pause(context_, delay);
  if (endpoint == Endpoint::send) {
    // Stamped last, after any wait: the time is the relay's as the answer leaves it.
    if (faults_.stampsPosts() && !injected) stampServerTime(*answer, unixMillis());
    metrics_.countPost(answer->status);
  } else {
    metrics_.countPoll(answer->status);
  }
  co_return answer;
}

awaitable<std::optional<HttpAnswer>> RelayServer::servePoll(const IncomingRequest& request, const Cursor& cursor,
                                                            tcp::socket& socket) {
  // Answered at once when there is something, else held on a timer that a send
  // addressed to this client (or to everyone) cancels, or until the client goes away.
  const BatchLimits limits{options_.maxBatch,
                           options_.maxAnswerBytes > kEnvelopeBytes ? options_.maxAnswerBytes - kEnvelopeBytes : 1};
  const auto deadline = std::chrono::steady_clock::now() + options_.hold;
  asio::steady_timer timer(context_);
  // While held, a wait for the socket to turn readable tells when the client has gone.
  // It is a plain handler rather than a second coroutine: thousands of polls are held.
  struct PeerWatch {
    asio::steady_timer* timer;
    tcp::socket* socket;
    bool active = true;
    bool gone = false;
  };
  std::shared_ptr<PeerWatch> watch;
  Result<EventBatch> batch = EventBatch{};
  while (true) {
    // Registered before the read: a wake while the store answers is not lost.
    PollWaiters::Registration registration(waiters_, request.client, timer);
    batch = co_await store_->readAfter(request.client, cursor, limits);
    if (!batch || !batch->events.empty() || std::chrono::steady_clock::now() >= deadline) break;
    if (!watch) {
      watch = std::make_shared<PeerWatch>(PeerWatch{&timer, &socket});
      socket.async_wait(tcp::socket::wait_read, [watch](const beast::error_code& ec) {
        // Data instead of the end means the client is still there (it pipelined).
        if (ec || !watch->active || !peerClosed(*watch->socket)) return;
        watch->gone = true;
        watch->timer->cancel();
      });
    }
    if (!registration.woken()) {
      timer.expires_at(deadline);
      HeldPoll held(heldPolls_);
      co_await timer.async_wait(kNoThrow);
    }
    if (watch->gone) co_return std::nullopt;
  }
  if (watch) {
    watch->active = false;
    beast::error_code ignored;
    socket.cancel(ignored);  // ends the wait; its handler only sees the watch inactive
  }
  if (!batch) co_return jsonError(503, kStorageUnavailable);
  HttpAnswer answer;
  answer.bodyParts = envelopeParts(*batch, unixMillis());
  co_return answer;
}

awaitable<HttpAnswer> RelayServer::serveSend(const IncomingRequest& request) {
  // A limit that cannot be checked refuses the post the way a store that cannot be
  // reached does: the client retries, and nothing gets past the limit meanwhile.
  auto wait = co_await postRates_->take(request.client);
  if (!wait) co_return jsonError(503, kStorageUnavailable);
  if (*wait) {
    json::Value body = json::Value::object();
    body["error"] = "Rate limit exceeded";
    body["retry_after_seconds"] = std::ceil(**wait * 1000) / 1000;
    body["status"] = "error";
    co_return HttpAnswer{429, json::dump(body)};
  }
  SendOutcome outcome = co_await sendThroughStore(*store_, services_, request.client, request.body, sendLimits_);
  waiters_.wake(outcome.wake);
  for (const auto& call : outcome.serviceCalls) metrics_.countServiceCall(call.service, call.failed);
  if (!outcome.refusedChannels.empty()) logRefusedChannels(request.client, outcome.refusedChannels);
  co_return std::move(outcome.answer);
}

awaitable<HttpAnswer> RelayServer::serveOperator(OperatorPage page) {
  auto stored = co_await store_->eventCount();
  if (page == OperatorPage::health) {
    if (!stored) co_return jsonError(503, kStorageUnavailable);
    json::Value body = json::Value::object();
    body["events_stored"] = *stored;
    body["status"] = "ok";
    body["storage"] = store_->describe();
    co_return HttpAnswer{200, json::dump(body)};
  }
  RelayGauges gauges;
  gauges.heldPolls = heldPolls_;
  gauges.connectionsOpen = connections_.open();
  if (stored) gauges.eventsStored = *stored;
  gauges.storageUp = stored.ok();
  co_return HttpAnswer{200, metrics_.render(gauges), std::string(kPrometheusContentType)};
}

void RelayServer::logRefusedChannels(const std::string& client, const std::vector<std::string>& channels) {
  if (refusedChannelsLogged_.size() >= kLoggedClientsLimit) refusedChannelsLogged_.clear();
  if (!refusedChannelsLogged_.insert(client).second) return;
  std::string names;
  for (const auto& channel : channels) names += (names.empty() ? "" : ", ") + channel;
  logf("corvane-relay: client {} posted on channels only the relay may use ({}); such messages are dropped "
       "(logged once per client)",
       fingerprint(client), names);
}

}  // namespace corvane::relay
