#include "relay/relay_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <array>
#include <chrono>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "relay/receive_request.h"
#include "relay/send_request.h"

namespace corvane::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// A kept-alive connection with no request for this long is closed (clients reconnect).
constexpr auto kIdleTimeout = std::chrono::seconds(120);
constexpr auto kWriteTimeout = std::chrono::seconds(30);
constexpr size_t kHeaderLimit = 16 * 1024;
constexpr auto kDrainTime = std::chrono::seconds(5);
constexpr size_t kDrainLimit = 64 * 1024 * 1024;

// Form encoding at most triples the payload ("%XX" per byte); the rest is slack for
// other fields.
uint64_t bodyLimitFor(size_t maxPayloadBytes) { return 3 * static_cast<uint64_t>(maxPayloadBytes) + 64 * 1024; }

// Writes one answer, head and body in one gather write; false when the connection is lost.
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
  stream.expires_after(kWriteTimeout);
  auto [error, written] = co_await asio::async_write(stream, buffers, kNoThrow);
  stream.expires_never();
  co_return !error;
}

// Writes an answer to a request we could not read whole, then ends the connection.
// What the client still sends is read and dropped for a while: closing with unread
// data would reset the connection and could destroy the answer before it is read.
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

bool isClientGone(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted || ec == http::error::partial_message;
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

// Reads one request whole. Requests that cannot be read are answered (400, 413) here;
// nullopt then, or when the client has gone, ends the connection.
awaitable<std::optional<IncomingRequest>> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                      uint64_t bodyLimit) {
  http::request_parser<http::string_body> parser;
  parser.header_limit(kHeaderLimit);
  parser.body_limit(bodyLimit);
  stream.expires_after(kIdleTimeout);
  auto [headerError, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kNoThrow);
  if (!headerError && beast::iequals(parser.get()[http::field::expect], "100-continue")) {
    // libcurl waits up to a second for this before sending a larger body.
    static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
    co_await asio::async_write(stream, asio::buffer(goOn), kNoThrow);
  }
  beast::error_code error = headerError;
  if (!error && !parser.is_done()) {
    std::tie(error, std::ignore) = co_await http::async_read(stream, buffer, parser, kNoThrow);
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
                         ServiceTable services)
    : context_(context),
      options_(std::move(options)),
      acceptor_(context),
      store_(std::move(store)),
      services_(std::move(services)),
      faults_(options_.testFaults) {}

Result<std::shared_ptr<RelayServer>> RelayServer::start(asio::io_context& context, RelayOptions options,
                                                         std::unique_ptr<EventStore> store, ServiceTable services) {
  auto server = std::make_shared<RelayServer>(context, std::move(options), std::move(store), std::move(services));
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
  asio::co_spawn(context, acceptLoop(server), logSessionFailure);
  asio::co_spawn(context, expiryLoop(server), logSessionFailure);
  return server;
}

awaitable<void> RelayServer::acceptLoop(std::shared_ptr<RelayServer> self) {
  asio::steady_timer backoff(self->context_);
  while (self->acceptor_.is_open()) {
    auto [ec, socket] = co_await self->acceptor_.async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors, typically: give held polls a moment to finish.
      logf("corvane-relay: accept failed: {}", ec.message());
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(self->context_, runSession(self, std::move(socket)), logSessionFailure);
  }
}

awaitable<void> RelayServer::expiryLoop(std::shared_ptr<RelayServer> self) {
  asio::steady_timer tick(self->context_);
  while (self->acceptor_.is_open()) {
    tick.expires_after(std::chrono::seconds(1));
    co_await tick.async_wait(kNoThrow);
    self->store_->expire();
  }
}

awaitable<void> RelayServer::runSession(std::shared_ptr<RelayServer> self, tcp::socket socket) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  const uint64_t bodyLimit = bodyLimitFor(self->options_.maxPayloadBytes);
  while (true) {
    std::optional<IncomingRequest> request = co_await readRequest(stream, buffer, bodyLimit);
    if (!request) co_return;
    // Nothing pipelined behind it: give the read buffer back while the request is served.
    if (buffer.size() == 0) buffer.shrink_to_fit();
    HttpAnswer answer;
    auto routed = self->route(*request);
    if (auto* endpoint = std::get_if<Endpoint>(&routed)) {
      answer = co_await self->serveEndpoint(*endpoint, *request);
    } else {
      answer = std::move(std::get<HttpAnswer>(routed));
    }
    if (!co_await writeAnswer(stream, answer, request->version, request->keepAlive)) co_return;
    if (!request->keepAlive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

std::variant<Endpoint, HttpAnswer> RelayServer::route(const IncomingRequest& request) const {
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  Endpoint endpoint;
  http::verb wanted;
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

awaitable<HttpAnswer> RelayServer::serveEndpoint(Endpoint endpoint, const IncomingRequest& request) {
  // Test faults act first, the way a broken proxy in front of the relay would.
  auto failure = faults_.failureFor(endpoint);
  auto delay = faults_.delayFor(endpoint);
  HttpAnswer answer;
  if (failure && !faults_.keepsAnswer()) {
    answer = std::move(*failure);
    failure.reset();
  } else if (request.client.empty()) {
    answer = jsonError(401, "missing X-Corvane-Client header");
  } else if (endpoint == Endpoint::send) {
    answer = serveSend(request);
  } else if (auto cursor = parseReceiveQuery(queryOf(request.target)); !cursor) {
    answer = jsonError(400, cursor.error().message);
  } else {
    // The poll: answered at once when there is something, else held on a timer that
    // a send addressed to this client (or to everyone) cancels.
    const auto deadline = std::chrono::steady_clock::now() + options_.hold;
    asio::steady_timer timer(context_);
    EventBatch batch = store_->readAfter(request.client, *cursor, options_.maxBatch);
    // Single-threaded: nothing can be appended between the read and the registration.
    while (batch.events.empty() && std::chrono::steady_clock::now() < deadline) {
      timer.expires_at(deadline);
      PollWaiters::Registration registration(waiters_, request.client, timer);
      co_await timer.async_wait(kNoThrow);
      batch = store_->readAfter(request.client, *cursor, options_.maxBatch);
    }
    answer.bodyParts = envelopeParts(batch, unixMillis());
  }
  if (failure) answer.status = failure->status;
  if (delay.count() > 0) co_await pause(context_, delay);
  co_return answer;
}

HttpAnswer RelayServer::serveSend(const IncomingRequest& request) {
  SendOutcome outcome = handleSend(*store_, services_, request.client, request.body, options_.maxPayloadBytes);
  waiters_.wake(outcome.wake);
  return std::move(outcome.answer);
}

}  // namespace corvane::relay
