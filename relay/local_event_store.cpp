/*
 * The in-memory store memory_ is wrapped behind the awaitable EventStore calls. Each coroutine
 * awaits nothing and returns memory_'s synchronous result directly.
 */
#include "relay/local_event_store.h"

#include "relay/event_stamp.h"

namespace corvane::relay {

boost::asio::awaitable<Result<std::vector<AppendedEvent>>> LocalEventStore::append(const std::string& owner,
                                                                                   std::vector<NewEvent> events) {
  co_return appendAll(memory_, owner, events);
}

boost::asio::awaitable<Result<EventBatch>> LocalEventStore::readAfter(const std::string& client, Cursor cursor,
                                                                      BatchLimits limits) {
  co_return memory_.readAfter(client, cursor, limits);
}

boost::asio::awaitable<Result<StoreUsage>> LocalEventStore::usageOf(const std::string& owner) {
  co_return memory_.usageOf(owner);
}

// Here the count always comes back as a successful Result.
boost::asio::awaitable<Result<size_t>> LocalEventStore::eventCount() { co_return memory_.size(); }

}  // namespace corvane::relay
