#pragma once
// The relay's events in memory: one queue in id order, bounded by age and by count.
#include <chrono>
#include <deque>
#include <functional>

#include "relay/event_store.h"

namespace corvane::relay {

struct MemoryStoreLimits {
  std::chrono::milliseconds retention{std::chrono::minutes(10)};  ///< events older than this go
  size_t maxEvents = 10000;                                        ///< the oldest go beyond this
};

/// The clocks the store reads; tests replace them to age events without sleeping.
struct StoreClocks {
  std::function<std::chrono::steady_clock::time_point()> steadyNow = [] { return std::chrono::steady_clock::now(); };
  std::function<int64_t()> unixSeconds;  ///< empty: the wall clock
};

class MemoryEventStore final : public EventStore {
 public:
  /// `firstId` is the id of the first event; later ones count up from it.
  MemoryEventStore(MemoryStoreLimits limits, int64_t firstId, StoreClocks clocks = {});

  AppendedEvent append(std::string_view recipient, const EventRenderer& render) override;
  EventBatch readAfter(std::string_view client, const Cursor& cursor, size_t maxEvents) override;
  void expire() override;
  size_t size() const override { return events_.size(); }

 private:
  struct Entry {
    int64_t id;
    int64_t timestamp;
    std::chrono::steady_clock::time_point storedAt;
    std::string recipient;  ///< empty: every client
    EventText text;
  };

  int64_t wallSeconds() const;

  MemoryStoreLimits limits_;
  StoreClocks clocks_;
  std::deque<Entry> events_;
  int64_t lastId_;             ///< the newest id handed out, kept when its event expires
  int64_t lastTimestamp_ = 0;  ///< stamps never go back, even when the wall clock does
};

}  // namespace corvane::relay
