#pragma once
// The relay's events in memory: one queue in id order, bounded by age, by count and by
// bytes, with what each client's posts take up counted so its share can be enforced.
// Synchronous; LocalEventStore puts it behind the (awaitable) store interface.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>

#include "relay/event_store.h"

namespace corvane::relay {

struct MemoryStoreLimits {
  std::chrono::milliseconds retention{std::chrono::minutes(10)};  ///< events older than this go
  size_t maxEvents = 10000;                                        ///< the oldest go beyond this
  size_t maxBytes = SIZE_MAX;                                      ///< ... and beyond this many bytes
};

/// The clocks the store reads; tests replace them to age events without sleeping.
struct StoreClocks {
  std::function<std::chrono::steady_clock::time_point()> steadyNow = [] { return std::chrono::steady_clock::now(); };
  std::function<int64_t()> unixSeconds;  ///< empty: the wall clock
};

class MemoryEventStore {
 public:
  /// What one kept event costs besides its text and recipient (queue entry, shared
  /// string control block, allocator slack), so the byte budget bounds real memory.
  static constexpr size_t kEntryOverhead = 128;

  /// `firstId` is the id of the first event; later ones count up from it.
  MemoryEventStore(MemoryStoreLimits limits, int64_t firstId, StoreClocks clocks = {});

  /// Numbers and stamps a new event addressed to `recipient` (empty: every client)
  /// and keeps the text `render` makes for it, charged to the client `owner` whose post
  /// made it (empty: nobody). Ids are positive and strictly increasing; timestamps never
  /// decrease.
  AppendedEvent append(std::string_view recipient, std::string_view owner, const EventRenderer& render);
  AppendedEvent append(std::string_view recipient, const EventRenderer& render) { return append(recipient, {}, render); }

  /// The events for `client` after `cursor`, within `limits`.
  EventBatch readAfter(std::string_view client, const Cursor& cursor, const BatchLimits& limits);
  EventBatch readAfter(std::string_view client, const Cursor& cursor, size_t maxEvents) {
    return readAfter(client, cursor, BatchLimits{maxEvents});
  }

  /// What the events charged to `owner` take up now.
  StoreUsage usageOf(std::string_view owner) const;
  /// Drops the events that are too old; the store also does this as it goes.
  void expire();
  /// Events currently kept (all recipients).
  size_t size() const { return events_.size(); }
  /// Bytes the kept events take up, as the store counts them against its budget.
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    int64_t id;
    int64_t timestamp;
    std::chrono::steady_clock::time_point storedAt;
    std::string recipient;  ///< empty: every client
    std::string owner;      ///< whose share it counts against; empty: nobody's
    EventText text;
    size_t cost;            ///< bytes counted against the budget
  };

  int64_t wallSeconds() const;
  void dropOldest();

  MemoryStoreLimits limits_;
  StoreClocks clocks_;
  std::deque<Entry> events_;
  size_t bytes_ = 0;
  std::unordered_map<std::string, StoreUsage> usage_;  ///< by owner; owners with nothing kept are removed
  int64_t lastId_;             ///< the newest id handed out, kept when its event expires
  int64_t lastTimestamp_ = 0;  ///< stamps never go back, even when the wall clock does
};

/// Appends `events` in order, charged to `owner`, each rendered with its number.
std::vector<AppendedEvent> appendAll(MemoryEventStore& store, std::string_view owner, const std::vector<NewEvent>& events);

}  // namespace corvane::relay
