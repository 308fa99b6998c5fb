#pragma once
// The relay's events in Redis, shared by every relay instance on the same server:
// events for everyone in one stream, events for one client in a stream of its own, both
// read together in one script so a poll sees one consistent moment. Stream entry ids
// are made from the event ids ("bridge_event_id" = milliseconds * 1000 + sequence), so
// a cursor is a place in every stream and stays valid across relay restarts. A post
// publishes its recipients on a wake channel that every instance subscribes to.
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>

#include "lib/hiredis/async_connection.h"
#include "relay/event_store.h"

namespace corvane::relay {

struct RedisStoreLimits {
  std::chrono::milliseconds retention{std::chrono::minutes(10)};  ///< events older than this are not read, and trimmed
  size_t maxEvents = 10000;  ///< each stream (everyone's, each client's) keeps at most this many
};

class RedisEventStore final : public EventStore {
 public:
  /// Every key and the wake channel begin with this.
  static constexpr std::string_view kKeyPrefix = "corvane:relay:";

  RedisEventStore(boost::asio::io_context& io, hiredis::ServerAddress address, RedisStoreLimits limits,
                  hiredis::ConnectionOptions options = {});

  void start(std::function<void(const WakeList&)> onRemoteWake) override;
  boost::asio::awaitable<Result<std::vector<AppendedEvent>>> append(const std::string& owner,
                                                                   std::vector<NewEvent> events) override;
  boost::asio::awaitable<Result<EventBatch>> readAfter(const std::string& client, Cursor cursor,
                                                       BatchLimits limits) override;
  boost::asio::awaitable<Result<StoreUsage>> usageOf(const std::string& owner) override;
  boost::asio::awaitable<Result<size_t>> eventCount() override;
  /// Redis trims as events are appended, and reads skip what has aged out.
  void expire() override {}
  std::string describe() const override;

  bool connected() const { return commands_.connected(); }

 private:
  boost::asio::awaitable<Result<hiredis::Reply>> script(const char* source, std::vector<std::string> args);

  hiredis::ServerAddress address_;
  RedisStoreLimits limits_;
  hiredis::AsyncConnection commands_;
  hiredis::AsyncConnection wakes_;
  std::string instanceTag_;  ///< marks this instance's own wake messages
};

}  // namespace corvane::relay
