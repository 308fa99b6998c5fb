/*
 * Keeps one hiredis asynchronous link to a Redis server alive on an Asio loop. A failed connect, a
 * lost link or a command time-out each schedule a fresh connect after reconnectDelay. Every
 * connect queues AUTH, SELECT and SUBSCRIBE again, as configured, ahead of any command. The
 * callbacks share context_ (null once hiredis has freed the link or is freeing it), connected_ and
 * stopping_. subscribe only records the channel and handlers, which take effect at the next
 * connect, so it belongs before start.
 */
#include "lib/hiredis/async_connection.h"

#include <hiredis/async.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>
#include <optional>

#include "lib/hiredis/asio_hooks.h"

namespace corvane::hiredis {

namespace asio = boost::asio;

namespace {

// One command in flight: hiredis' callback fills in the outcome and cancels the timer
// its coroutine waits on. Whichever comes first, reply or time-out, wins.
struct PendingCommand {
  // The timer is the coroutine's wake-up: onReply cancels it, or it expires at the command
  // timeout.
  explicit PendingCommand(asio::io_context& io) : timer(io) {}
  asio::steady_timer timer;
  std::optional<Result<Reply>> outcome;
};

int sendArgv(redisAsyncContext* context, redisCallbackFn* callback, void* privdata,
             const std::vector<std::string>& args) {
  // hiredis formats the command before returning, so these pointers only need to live for the
  // call. The explicit lengths let an argument hold any bytes.
  std::vector<const char*> argv;
  std::vector<size_t> lengths;
  for (const auto& arg : args) {
    argv.push_back(arg.data());
    lengths.push_back(arg.size());
  }
  return redisAsyncCommandArgv(context, callback, privdata, static_cast<int>(args.size()), argv.data(),
                               lengths.data());
}

}  // namespace

AsyncConnection::AsyncConnection(asio::io_context& io, ServerAddress address, ConnectionOptions options)
    : io_(io), address_(std::move(address)), options_(options), retry_(io) {}

AsyncConnection::~AsyncConnection() {
  // Set first so that the disconnect callback triggered by dropLink does not schedule a reconnect.
  stopping_ = true;
  retry_.cancel();
  dropLink();
}

void AsyncConnection::start() {
  if (!context_) connect();
}

void AsyncConnection::subscribe(std::string channel, std::function<void(std::string_view)> onMessage,
                                std::function<void()> onSubscribed) {
  channel_ = std::move(channel);
  onMessage_ = std::move(onMessage);
  onSubscribed_ = std::move(onSubscribed);
}

void AsyncConnection::connect() {
  redisAsyncContext* context = redisAsyncConnect(address_.host.c_str(), address_.port);
  if (context == nullptr || context->err) {
    if (context) redisAsyncFree(context);
    linkLost();
    return;
  }
  context_ = context;
  // Lets the static callbacks find this object, so the object must outlive the context.
  context->data = this;
  redisAsyncSetConnectCallback(context, &AsyncConnection::onConnect);
  redisAsyncSetDisconnectCallback(context, &AsyncConnection::onDisconnect);
  attachToAsio(*context, io_);
  // Queued now, sent in this order once the socket connects.
  if (!address_.password.empty()) sendArgv(context, nullptr, nullptr, {"AUTH", address_.password});
  if (address_.database != 0) sendArgv(context, nullptr, nullptr, {"SELECT", std::to_string(address_.database)});
  // Only the subscription gets a callback; the replies to AUTH and SELECT are discarded.
  if (!channel_.empty()) sendArgv(context, &AsyncConnection::onSubscriptionReply, this, {"SUBSCRIBE", channel_});
}

void AsyncConnection::onConnect(const redisAsyncContext* context, int status) {
  auto* self = static_cast<AsyncConnection*>(context->data);
  if (status == REDIS_OK) {
    self->connected_ = true;
    return;
  }
  // hiredis frees the context after this callback.
  self->context_ = nullptr;
  self->linkLost();
}

void AsyncConnection::onDisconnect(const redisAsyncContext* context, int /*status*/) {
  auto* self = static_cast<AsyncConnection*>(context->data);
  self->context_ = nullptr;
  self->linkLost();
}

void AsyncConnection::linkLost() {
  connected_ = false;
  if (stopping_) return;
  // expires_after cancels a wait that is already armed, so two losses in a row still lead to one
  // reconnect. The cancelled handler sees an error and does nothing.
  retry_.expires_after(options_.reconnectDelay);
  retry_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec && !stopping_ && !context_) connect();
  });
}

void AsyncConnection::dropLink() {
  if (!context_) return;
  redisAsyncContext* context = context_;
  // Cleared before the free, so the callbacks it triggers find no link.
  context_ = nullptr;
  connected_ = false;
  // Calls every pending callback with no reply, and the disconnect callback.
  redisAsyncFree(context);
}

void AsyncConnection::onReply(redisAsyncContext* /*context*/, void* reply, void* privdata) {
  // Takes ownership of the heap holder made by command(), so the holder is freed on every path,
  // whether the command timed out or not.
  std::unique_ptr<std::shared_ptr<PendingCommand>> pending(static_cast<std::shared_ptr<PendingCommand>*>(privdata));
  auto& command = **pending;
  if (command.outcome) return;  // timed out already
  if (reply) {
    command.outcome = Reply::from(*static_cast<redisReply*>(reply));
  } else {
    // A null reply means hiredis is freeing the link while this command is still pending.
    command.outcome = Error{std::string(kUnavailable)};
  }
  command.timer.cancel();
}

void AsyncConnection::onSubscriptionReply(redisAsyncContext* context, void* reply, void* privdata) {
  if (reply == nullptr) return;  // the link went; it subscribes again when it is back
  auto* self = static_cast<AsyncConnection*>(privdata);
  (void)context;
  Reply message = Reply::from(*static_cast<redisReply*>(reply));
  // Push messages are arrays such as ["message", channel, payload] or ["subscribe", channel,
  // count], so the payload is element 2.
  if (message.type != Reply::Type::array || message.elements.size() < 3) return;
  const std::string& kind = message.elements[0].text;
  if (kind == "message") {
    if (self->onMessage_) self->onMessage_(message.elements[2].text);
  } else if (kind == "subscribe") {
    if (self->onSubscribed_) self->onSubscribed_();
  }
}

asio::awaitable<Result<Reply>> AsyncConnection::command(std::vector<std::string> args) {
  // Commands are not queued while the link is down or still connecting; the caller gets
  // kUnavailable at once.
  if (!context_ || !connected_) co_return Error{std::string(kUnavailable)};
  auto pending = std::make_shared<PendingCommand>(io_);
  auto* privdata = new std::shared_ptr<PendingCommand>(pending);
  // On a failed send hiredis never calls onReply, so the holder is freed here.
  if (sendArgv(context_, &AsyncConnection::onReply, privdata, args) != REDIS_OK) {
    delete privdata;
    co_return Error{std::string(kUnavailable)};
  }
  pending->timer.expires_after(options_.commandTimeout);
  // as_tuple turns cancellation into a value rather than an exception. Whether outcome is set then
  // tells a reply apart from a time-out.
  co_await pending->timer.async_wait(asio::as_tuple(asio::use_awaitable));
  if (!pending->outcome) {
    // No answer in time: the server hangs or the link is half dead. Start afresh.
    pending->outcome = Error{std::string(kTimedOut)};
    // dropLink runs onReply for this command, which finds outcome set and only frees its holder.
    // It also fires onDisconnect, which schedules a retry, and the linkLost call below re-arms
    // that same timer.
    if (!stopping_) {
      dropLink();
      linkLost();
    }
  }
  co_return std::move(*pending->outcome);
}

}  // namespace corvane::hiredis
