#pragma once
// Where the relay keeps its events: one small interface so the in-memory store can be
// replaced by a shared one (several relay instances) without touching the endpoints.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::relay {

/// The compact JSON text of one event, shared between the store and the answers
/// that carry it (a broadcast goes out to thousands of polls without copies).
using EventText = std::shared_ptr<const std::string>;

/// Builds an event's text once the store has numbered and stamped it.
using EventRenderer = std::function<std::string(int64_t eventId, int64_t serverTimestamp)>;

/// Where a poll starts reading: after `sinceId` when it is positive, otherwise at the
/// events stamped at or after `since` (Unix seconds).
struct Cursor {
  int64_t since = 0;
  int64_t sinceId = 0;
};

struct EventBatch {
  std::vector<EventText> events;  ///< in id order, at most the asked-for count
  /// The cursor the client may move to without skipping any event meant for it:
  /// the id of the last event returned when the batch was cut short, else the newest
  /// id the store has handed out (later ids did not exist when the batch was read).
  int64_t lastEventId = 0;
};

/// How much one poll answer may carry.
struct BatchLimits {
  size_t maxEvents = 100;
  /// The events' texts together (with a separating comma each) stay within this,
  /// except that a batch always carries at least one event when there is one.
  size_t maxBytes = SIZE_MAX;
};

/// What the events one client posted take up while they are kept.
struct StoreUsage {
  size_t events = 0;
  size_t bytes = 0;
};

struct AppendedEvent {
  int64_t id = 0;
  int64_t timestamp = 0;
};

class EventStore {
 public:
  virtual ~EventStore() = default;

  /// Numbers and stamps a new event addressed to `recipient` (empty: every client)
  /// and keeps the text `render` makes for it, charged to the client `owner` whose post
  /// made it (empty: nobody). Ids are positive and strictly increasing; timestamps never
  /// decrease.
  virtual AppendedEvent append(std::string_view recipient, std::string_view owner, const EventRenderer& render) = 0;
  AppendedEvent append(std::string_view recipient, const EventRenderer& render) { return append(recipient, {}, render); }

  /// The events for `client` after `cursor`, within `limits`.
  virtual EventBatch readAfter(std::string_view client, const Cursor& cursor, const BatchLimits& limits) = 0;
  EventBatch readAfter(std::string_view client, const Cursor& cursor, size_t maxEvents) {
    return readAfter(client, cursor, BatchLimits{maxEvents});
  }

  /// What the events charged to `owner` take up now.
  virtual StoreUsage usageOf(std::string_view owner) const = 0;

  /// Drops the events that are too old; the store also does this as it goes.
  virtual void expire() = 0;

  /// Events currently kept (all recipients).
  virtual size_t size() const = 0;
  /// Bytes the kept events take up, as the store counts them against its budget.
  virtual size_t bytes() const = 0;
};

}  // namespace corvane::relay
