#pragma once
// Where the relay keeps its events: one small interface so the in-memory store can be
// replaced by a shared one (several relay instances on one Redis) without touching the
// endpoints. Its calls are awaitable: a shared store answers over the network, and a
// poll or post waiting for it holds no thread.
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace corvane::relay {

/// What a store call that cannot reach its storage fails with.
inline constexpr std::string_view kStorageUnavailable = "storage unavailable";

/// The compact JSON text of one event, shared between the store and the answers
/// that carry it (a broadcast goes out to thousands of polls without copies).
using EventText = std::shared_ptr<const std::string>;

/// Builds an event's text once the store has numbered and stamped it.
using EventRenderer = std::function<std::string(int64_t eventId, int64_t serverTimestamp)>;

/// An event before the store numbers it.
struct NewEvent {
  std::string recipient;  ///< empty: every client
  std::string text;       ///< compact JSON
  /// An object the relay built itself (stamped with its keys sorted); otherwise a
  /// client's message, stamped keeping its own text.
  bool built = false;
  /// Counts against the share of the client whose post made it.
  bool charged = true;
};

/// The clients whose held polls new events must wake.
struct WakeList {
  bool everyone = false;
  std::vector<std::string> clients;

  void add(const std::string& recipient);
};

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

  /// Connects and starts what runs in the background; `onRemoteWake` is called for
  /// events other relay instances stored (never for this one's own appends).
  virtual void start(std::function<void(const WakeList&)> onRemoteWake) = 0;

  /// Numbers, stamps and keeps `events` in order, charged to the client `owner` whose
  /// post made them (empty: nobody). Ids are positive and strictly increasing;
  /// timestamps never decrease.
  virtual boost::asio::awaitable<Result<std::vector<AppendedEvent>>> append(const std::string& owner,
                                                                           std::vector<NewEvent> events) = 0;

  /// The events for `client` after `cursor`, within `limits`.
  virtual boost::asio::awaitable<Result<EventBatch>> readAfter(const std::string& client, Cursor cursor,
                                                               BatchLimits limits) = 0;

  /// What the events charged to `owner` take up now.
  virtual boost::asio::awaitable<Result<StoreUsage>> usageOf(const std::string& owner) = 0;

  /// Events kept now (all recipients); fails when the storage does not answer.
  virtual boost::asio::awaitable<Result<size_t>> eventCount() = 0;

  /// Drops the events that are too old; the store also does this as it goes.
  virtual void expire() = 0;

  /// "memory", or where the shared storage is (without secrets), for logs.
  virtual std::string describe() const = 0;
};

}  // namespace corvane::relay
