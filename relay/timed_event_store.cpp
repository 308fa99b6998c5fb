/*
 * Each EventStore call is forwarded to the inner store, and its awaitable is passed through timed.
 * timed records the elapsed time and whether the call failed under an operation name: "append",
 * "read", "usage" or "count".
 */
#include "relay/timed_event_store.h"

#include <chrono>

namespace corvane::relay {

// g++ 12 with optimisation warns falsely (-Wfree-nonheap-object) that this coroutine's
// frame is freed at an offset, where the frame holds a Result (a variant).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wfree-nonheap-object"
template <typename T>
boost::asio::awaitable<T> TimedEventStore::timed(const char* operation, boost::asio::awaitable<T> call) {
  // The timer starts only when the returned awaitable is first awaited. It uses steady_clock, so
  // wall-clock changes do not skew the duration.
  auto started = std::chrono::steady_clock::now();
  T outcome = co_await std::move(call);
  // A failed Result is still observed, with its failure flag, and returned unchanged. If the
  // awaited call throws instead, no observation is made.
  metrics_.observeStorage(operation, std::chrono::steady_clock::now() - started, !outcome.ok());
  co_return outcome;
}
#pragma GCC diagnostic pop

boost::asio::awaitable<Result<std::vector<AppendedEvent>>> TimedEventStore::append(const std::string& owner,
                                                                                   std::vector<NewEvent> events) {
  // Only the inner awaitable is created here; the inner store's work runs inside timed once the
  // caller awaits.
  return timed("append", inner_->append(owner, std::move(events)));
}

boost::asio::awaitable<Result<EventBatch>> TimedEventStore::readAfter(const std::string& client, Cursor cursor,
                                                                      BatchLimits limits) {
  return timed("read", inner_->readAfter(client, cursor, limits));
}

boost::asio::awaitable<Result<StoreUsage>> TimedEventStore::usageOf(const std::string& owner) {
  return timed("usage", inner_->usageOf(owner));
}

boost::asio::awaitable<Result<size_t>> TimedEventStore::eventCount() { return timed("count", inner_->eventCount()); }

}  // namespace corvane::relay
