#include "relay/memory_event_store.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"

namespace corvane::relay {

MemoryEventStore::MemoryEventStore(MemoryStoreLimits limits, int64_t firstId, StoreClocks clocks)
    : limits_(limits), clocks_(std::move(clocks)), lastId_(std::max<int64_t>(firstId, 1) - 1) {}

int64_t MemoryEventStore::wallSeconds() const {
  return clocks_.unixSeconds ? clocks_.unixSeconds() : corvane::unixSeconds();
}

AppendedEvent MemoryEventStore::append(std::string_view recipient, const EventRenderer& render) {
  AppendedEvent appended{++lastId_, std::max(lastTimestamp_, wallSeconds())};
  lastTimestamp_ = appended.timestamp;
  events_.push_back(Entry{appended.id, appended.timestamp, clocks_.steadyNow(), std::string(recipient),
                          std::make_shared<const std::string>(render(appended.id, appended.timestamp))});
  expire();
  return appended;
}

EventBatch MemoryEventStore::readAfter(std::string_view client, const Cursor& cursor, size_t maxEvents) {
  expire();
  maxEvents = std::max<size_t>(maxEvents, 1);
  auto start = cursor.sinceId > 0
                   ? std::upper_bound(events_.begin(), events_.end(), cursor.sinceId,
                                      [](int64_t id, const Entry& e) { return id < e.id; })
                   : std::lower_bound(events_.begin(), events_.end(), cursor.since,
                                      [](const Entry& e, int64_t since) { return e.timestamp < since; });
  EventBatch batch;
  for (auto it = start; it != events_.end(); ++it) {
    if (!it->recipient.empty() && it->recipient != client) continue;
    batch.events.push_back(it->text);
    if (batch.events.size() == maxEvents) {
      // Cut short: the client must come back for what lies after this one.
      batch.lastEventId = it->id;
      return batch;
    }
  }
  // Everything after the cursor that concerns this client is in the batch, so the
  // client may skip past events addressed to others.
  batch.lastEventId = lastId_;
  return batch;
}

void MemoryEventStore::expire() {
  auto oldestKept = clocks_.steadyNow() - limits_.retention;
  while (!events_.empty() && (events_.size() > limits_.maxEvents || events_.front().storedAt < oldestKept)) {
    events_.pop_front();
  }
}

}  // namespace corvane::relay
