/*
 * Keeps events in a deque in id order: append numbers, stamps and renders each event, then charges
 * its cost to the byte total and to its owner before trimming. readAfter finds where the cursor
 * points by binary search and gathers shared texts into a batch. Both calls run expire, so the
 * count, byte and age bounds hold after each of them. dropOldest undoes exactly what append added
 * for the front entry.
 */
#include "relay/memory_event_store.h"

#include <algorithm>
#include <utility>

#include "common/clock.h"
#include "relay/event_stamp.h"

namespace corvane::relay {

MemoryEventStore::MemoryEventStore(MemoryStoreLimits limits, int64_t firstId, StoreClocks clocks)
    : limits_(limits), clocks_(std::move(clocks)), lastId_(std::max<int64_t>(firstId, 1) - 1) {}

int64_t MemoryEventStore::wallSeconds() const {
  return clocks_.unixSeconds ? clocks_.unixSeconds() : corvane::unixSeconds();
}

AppendedEvent MemoryEventStore::append(std::string_view recipient, std::string_view owner,
                                       const EventRenderer& render) {
  // If the wall clock steps back from 1000 to 990, the event is still stamped 1000.
  AppendedEvent appended{++lastId_, std::max(lastTimestamp_, wallSeconds())};
  lastTimestamp_ = appended.timestamp;
  // The text is rendered after its id and stamp are fixed, so it can carry them. Being shared, it
  // goes into batches without the string being copied.
  auto text = std::make_shared<const std::string>(render(appended.id, appended.timestamp));
  // Example: 300 bytes of text, a 10-byte recipient and a 12-byte owner cost 300 + 10 + 12 + 128 =
  // 450 bytes.
  size_t cost = text->size() + recipient.size() + owner.size() + kEntryOverhead;
  events_.push_back(Entry{appended.id, appended.timestamp, clocks_.steadyNow(), std::string(recipient),
                          std::string(owner), std::move(text), cost});
  bytes_ += cost;
  if (!owner.empty()) {
    StoreUsage& used = usage_[std::string(owner)];
    used.events += 1;
    used.bytes += cost;
  }
  // If an event alone is over the byte budget, this can drop it at once; its id is still returned
  // and stays in lastId_.
  expire();
  return appended;
}

EventBatch MemoryEventStore::readAfter(std::string_view client, const Cursor& cursor, const BatchLimits& limits) {
  expire();
  // A maxEvents of 0 is read as 1, so every read can move forward.
  const size_t maxEvents = std::max<size_t>(limits.maxEvents, 1);
  // With a positive sinceId, the batch starts just after that id. Otherwise it starts at the first
  // event stamped at or after cursor.since, which works because stamps never decrease.
  auto start = cursor.sinceId > 0
                   ? std::upper_bound(events_.begin(), events_.end(), cursor.sinceId,
                                      [](int64_t id, const Entry& e) { return id < e.id; })
                   : std::lower_bound(events_.begin(), events_.end(), cursor.since,
                                      [](const Entry& e, int64_t since) { return e.timestamp < since; });
  EventBatch batch;
  size_t batchBytes = 0;
  int64_t lastTaken = 0;
  for (auto it = start; it != events_.end(); ++it) {
    // Events for other clients are skipped and count toward neither limit.
    if (!it->recipient.empty() && it->recipient != client) continue;
    // Each text after the first adds one byte, so texts of 40 and 60 bytes count as 40 + 61 = 101.
    size_t adds = it->text->size() + (batch.events.empty() ? 0 : 1);
    // The first event is always taken, even when it alone exceeds maxBytes, so an oversized event
    // cannot stall a client.
    if (!batch.events.empty() && batchBytes + adds > limits.maxBytes) {
      // Cut short by size: the client comes back for this one and what follows.
      batch.lastEventId = lastTaken;
      return batch;
    }
    batch.events.push_back(it->text);
    batchBytes += adds;
    lastTaken = it->id;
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

StoreUsage MemoryEventStore::usageOf(std::string_view owner) const {
  auto it = usage_.find(std::string(owner));
  return it == usage_.end() ? StoreUsage{} : it->second;
}

// An owner whose count reaches zero is erased, so usage_ holds only owners with events still kept.
void MemoryEventStore::dropOldest() {
  const Entry& oldest = events_.front();
  bytes_ -= oldest.cost;
  if (!oldest.owner.empty()) {
    auto it = usage_.find(oldest.owner);
    if (it != usage_.end()) {
      it->second.events -= 1;
      it->second.bytes -= oldest.cost;
      if (it->second.events == 0) usage_.erase(it);
    }
  }
  events_.pop_front();
}

void MemoryEventStore::expire() {
  // Age is measured on the steady clock from when the event was stored, so wall clock changes do
  // not age events.
  auto oldestKept = clocks_.steadyNow() - limits_.retention;
  // Only the front is dropped, so id order holds; the loop stops once all three bounds are met.
  while (!events_.empty() && (events_.size() > limits_.maxEvents || bytes_ > limits_.maxBytes ||
                              events_.front().storedAt < oldestKept)) {
    dropOldest();
  }
}

std::vector<AppendedEvent> appendAll(MemoryEventStore& store, std::string_view owner,
                                     const std::vector<NewEvent>& events) {
  std::vector<AppendedEvent> appended;
  appended.reserve(events.size());
  for (const NewEvent& event : events) {
    appended.push_back(store.append(event.recipient, event.charged ? owner : std::string_view{}, [&event](int64_t id, int64_t timestamp) {
      return renderEvent(event, id, timestamp);
    }));
  }
  return appended;
}

}  // namespace corvane::relay
