#include "ui/ui_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <array>
#include <exception>
#include <functional>
#include <list>
#include <optional>
#include <utility>

#include "common/log.h"
#include "lib/beast/event_loop.h"
#include "lib/beast/request_parser.h"

namespace corvane::ui {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::awaitable;
using asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// What a refused client may still send, read and dropped before its connection closes.
constexpr size_t kDrainLimit = 1024 * 1024;

// Runs `work` on the worker pool and resumes the awaiting coroutine on its own
// executor with the answer.
auto onWorkers(asio::thread_pool& pool, std::function<UiAnswer()> work) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void(UiAnswer)>(
      [&pool](auto handler, std::function<UiAnswer()> job) {
        asio::post(pool, [handler = std::move(handler), job = std::move(job)]() mutable {
          UiAnswer answer = job();
          auto home = asio::get_associated_executor(handler);
          asio::dispatch(home, [handler = std::move(handler), answer = std::move(answer)]() mutable {
            std::move(handler)(std::move(answer));
          });
        });
      },
      asio::use_awaitable, std::move(work));
}

http::response<http::string_body> toResponse(UiAnswer& answer, unsigned version, bool keepAlive) {
  http::response<http::string_body> response{static_cast<http::status>(answer.status), version};
  response.set(http::field::content_type, answer.contentType);
  if (answer.noSniff) response.set("X-Content-Type-Options", "nosniff");
  response.body() = std::move(answer.body);
  response.keep_alive(keepAlive);
  response.prepare_payload();
  return response;
}

// Writes a refusal for a request that could not be read and ends the connection:
// where the next request would begin is unknown. What the client still sends is read
// and dropped for a while: closing with unread data would reset the connection, and
// the reset could destroy the refusal before the client reads it.
awaitable<void> refuseAndClose(beast::tcp_stream& stream, UiAnswer answer, std::chrono::milliseconds timeout) {
  auto response = toResponse(answer, 11, false);
  stream.expires_after(timeout);
  auto [writeError, written] = co_await http::async_write(stream, response, kNoThrow);
  if (writeError) co_return;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  stream.expires_after(timeout);
  std::array<char, 16 * 1024> sink;
  size_t drained = 0;
  while (drained < kDrainLimit) {
    auto [readError, n] = co_await stream.async_read_some(asio::buffer(sink), kNoThrow);
    if (readError) break;
    drained += n;
  }
}

beast_http::RequestLimits requestLimits(const UiServerLimits& limits) {
  // The page's checks read one Host and one Origin: a second one is refused rather
  // than one of them silently chosen.
  return {limits.maxHeaderBytes, limits.maxBodyBytes, {http::field::origin}};
}

// An exception in a connection's coroutine ends that connection; it is logged.
void logConnectionFailure(std::exception_ptr failure) {
  if (!failure) return;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    logf("UI: Connection failed: {}", e.what());
  } catch (...) {
    logLine("UI: Connection failed");
  }
}

UiAnswer guarded(const UiRoutes& routes, const UiRequest& request) {
  try {
    return routes.handle(request);
  } catch (const std::exception& e) {
    logf("UI: Request {} {} failed: {}", request.method, request.target, e.what());
  } catch (...) {
    logf("UI: Request {} {} failed", request.method, request.target);
  }
  return textErrorAnswer(500, "Internal Server Error");
}

}  // namespace

struct IdleWait;

struct UiServer::Shared {
  Shared(asio::io_context& context, UiBackend backend, uint16_t port, std::string_view page, UiServerLimits limits)
      : context(context),
        acceptor(std::in_place, context),
        workers(std::in_place, limits.workerThreads),
        routes(std::move(backend), port, page),
        limits(limits) {}

  static awaitable<void> acceptLoop(std::shared_ptr<Shared> self);
  static awaitable<void> serveConnection(std::shared_ptr<Shared> self, tcp::socket socket);
  awaitable<std::optional<UiRequest>> readRequest(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                                  unsigned& version, bool& keepAlive);

  asio::io_context& context;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::thread_pool> workers;
  UiRoutes routes;
  UiServerLimits limits;
  // Network thread only: how many connections are open, and those waiting for their
  // next request, the longest-waiting first.
  size_t openConnections = 0;
  std::list<IdleWait*> idle;

  /// Closes the connection that has waited longest for a request; false when every
  /// open connection is in the middle of one.
  bool shedOldestIdle();
};

// Counts one connection for as long as its coroutine lives.
class ConnectionCount {
 public:
  explicit ConnectionCount(size_t& count) : count_(count) { ++count_; }
  ~ConnectionCount() { --count_; }
  ConnectionCount(const ConnectionCount&) = delete;
  ConnectionCount& operator=(const ConnectionCount&) = delete;

 private:
  size_t& count_;
};

// A connection listed as waiting for its next request while this lives; a new
// connection may close it to take its place (a browser simply opens another).
struct IdleWait {
  IdleWait(std::list<IdleWait*>& list, beast::tcp_stream& stream) : list(list), stream(stream) {
    position = list.insert(list.end(), this);
  }
  ~IdleWait() {
    if (listed) list.erase(position);
  }
  IdleWait(const IdleWait&) = delete;
  IdleWait& operator=(const IdleWait&) = delete;

  std::list<IdleWait*>& list;
  beast::tcp_stream& stream;
  std::list<IdleWait*>::iterator position;
  bool listed = true;
};

bool UiServer::Shared::shedOldestIdle() {
  if (idle.empty()) return false;
  IdleWait* oldest = idle.front();
  idle.pop_front();
  oldest->listed = false;
  beast::error_code ignored;
  oldest->stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  oldest->stream.socket().close(ignored);
  return true;
}

awaitable<void> UiServer::Shared::acceptLoop(std::shared_ptr<Shared> self) {
  asio::steady_timer backoff(self->context);
  while (self->acceptor && self->acceptor->is_open()) {
    auto [ec, socket] = co_await self->acceptor->async_accept(kNoThrow);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      // Out of descriptors and the like: try again shortly rather than spin.
      backoff.expires_after(std::chrono::milliseconds(50));
      co_await backoff.async_wait(kNoThrow);
      continue;
    }
    if (self->openConnections >= self->limits.maxConnections && !self->shedOldestIdle()) {
      asio::co_spawn(
          self->context,
          [self, s = std::move(socket)]() mutable -> awaitable<void> {
            beast::tcp_stream stream(std::move(s));
            co_await refuseAndClose(stream, textErrorAnswer(503, "Too many connections"),
                                    self->limits.requestTimeout);
          },
          logConnectionFailure);
      continue;
    }
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(self->context, serveConnection(self, std::move(socket)), logConnectionFailure);
  }
}

awaitable<std::optional<UiRequest>> UiServer::Shared::readRequest(beast::tcp_stream& stream,
                                                                   beast::flat_buffer& buffer, unsigned& version,
                                                                   bool& keepAlive) {
  if (buffer.size() == 0) {
    // Between requests the connection may sit idle for a while; the request's own
    // time starts with its first byte.
    stream.expires_after(limits.idleTimeout);
    IdleWait waiting(idle, stream);
    auto [idleError, n] = co_await stream.async_read_some(buffer.prepare(1024), kNoThrow);
    if (idleError) co_return std::nullopt;
    buffer.commit(n);
  }
  beast_http::RequestParser parser(requestLimits(limits));
  stream.expires_after(limits.requestTimeout);
  auto [error, bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
  // A full read buffer holds an unfinished header or trailer block.
  if (error == http::error::header_limit || error == http::error::buffer_overflow) {
    co_await refuseAndClose(stream, textErrorAnswer(431, "Request header fields too large"), limits.requestTimeout);
    co_return std::nullopt;
  }
  if (error == http::error::body_limit) {
    co_await refuseAndClose(stream, textErrorAnswer(413, "Request body too large"), limits.requestTimeout);
    co_return std::nullopt;
  }
  if (error == beast::error::timeout || error == http::error::end_of_stream || error == asio::error::eof ||
      error == http::error::partial_message || error == asio::error::connection_reset ||
      error == asio::error::operation_aborted) {
    co_return std::nullopt;  // gone, or too slow: nothing to answer
  }
  if (error) {
    co_await refuseAndClose(stream, textErrorAnswer(400, "Bad Request"), limits.requestTimeout);
    co_return std::nullopt;
  }
  auto& message = parser.get();
  version = message.version();
  keepAlive = message.keep_alive();
  UiRequest request;
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.host = std::string(message[http::field::host]);
  if (auto origin = message.find(http::field::origin); origin != message.end()) {
    request.hasOrigin = true;
    request.origin = std::string(origin->value());
  }
  request.body = std::move(message.body());
  co_return request;
}

awaitable<void> UiServer::Shared::serveConnection(std::shared_ptr<Shared> self, tcp::socket socket) {
  ConnectionCount counted(self->openConnections);
  beast::tcp_stream stream(std::move(socket));
  // Capped: a trailer block waits here whole before it is parsed.
  beast::flat_buffer buffer(beast_http::readBufferLimit(requestLimits(self->limits)));
  while (true) {
    unsigned version = 11;
    bool keepAlive = true;
    std::optional<UiRequest> request = co_await self->readRequest(stream, buffer, version, keepAlive);
    if (!request) co_return;
    UiAnswer answer;
    if (UiRoutes::mayBlock(*request)) {
      // A named job, not a temporary in the co_await expression: g++ 12 mishandles
      // lambda temporaries there.
      std::function<UiAnswer()> job = [self, request = std::move(*request)] { return guarded(self->routes, request); };
      answer = co_await onWorkers(*self->workers, std::move(job));
    } else {
      answer = guarded(self->routes, *request);
    }
    // A refused request's connection is not kept for the page that sent it.
    if (answer.status == 403) keepAlive = false;
    auto afterSent = std::move(answer.afterSent);
    auto response = toResponse(answer, version, keepAlive);
    stream.expires_after(self->limits.requestTimeout);
    auto [writeError, written] = co_await http::async_write(stream, response, kNoThrow);
    stream.expires_never();
    if (afterSent) asio::post(*self->workers, std::move(afterSent));
    if (writeError) co_return;
    if (!keepAlive) {
      beast::error_code ignored;
      stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
  }
}

Result<std::unique_ptr<UiServer>> UiServer::start(UiBackend backend, uint16_t preferredPort, std::string_view page,
                                                   UiServerLimits limits) {
  auto context = std::make_unique<asio::io_context>(1);
  tcp::acceptor acceptor(*context);
  auto listen = [&](uint16_t port) {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
  };
  beast::error_code ec = listen(preferredPort);
  if (ec && preferredPort != 0) ec = listen(0);
  if (ec) return Error{"listen tcp 127.0.0.1: " + ec.message()};
  const uint16_t port = acceptor.local_endpoint().port();

  auto shared = std::make_shared<Shared>(*context, std::move(backend), port, page, limits);
  shared->acceptor.emplace(std::move(acceptor));
  asio::co_spawn(*context, Shared::acceptLoop(shared), asio::detached);
  std::unique_ptr<UiServer> server(new UiServer(std::move(shared), port));
  server->context_ = std::move(context);
  server->networkThread_ =
      std::thread([io = server->context_.get()] { beast_http::runEventLoop(*io, "UI: Connection failed"); });
  return server;
}

UiServer::UiServer(std::shared_ptr<Shared> shared, uint16_t port) : shared_(std::move(shared)), port_(port) {}

UiServer::~UiServer() { stop(); }

std::string UiServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void UiServer::stop() {
  if (stopped_) return;
  stopped_ = true;
  // The network thread first, so nothing new starts; then the requests being handled
  // finish; what is left (suspended connection coroutines, their sockets) is destroyed
  // with the context, the listener just before it.
  context_->stop();
  if (networkThread_.joinable()) networkThread_.join();
  shared_->workers->join();
  shared_->workers.reset();
  shared_->acceptor.reset();
  context_.reset();
  shared_.reset();
}

}  // namespace corvane::ui
