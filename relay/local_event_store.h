#pragma once
// The default store: this relay instance's events in its own memory (MemoryEventStore)
// behind the store interface. Its calls never fail and finish without waiting.
#include "relay/event_store.h"
#include "relay/memory_event_store.h"

namespace corvane::relay {

class LocalEventStore final : public EventStore {
 public:
  LocalEventStore(MemoryStoreLimits limits, int64_t firstId, StoreClocks clocks = {})
      : memory_(limits, firstId, std::move(clocks)) {}

  void start(std::function<void(const WakeList&)>) override {}
  boost::asio::awaitable<Result<std::vector<AppendedEvent>>> append(const std::string& owner,
                                                                   std::vector<NewEvent> events) override;
  boost::asio::awaitable<Result<EventBatch>> readAfter(const std::string& client, Cursor cursor,
                                                       BatchLimits limits) override;
  boost::asio::awaitable<Result<StoreUsage>> usageOf(const std::string& owner) override;
  boost::asio::awaitable<Result<size_t>> eventCount() override;
  void expire() override { memory_.expire(); }
  std::string describe() const override { return "memory"; }

  /// The events themselves, for tests that look at them directly.
  MemoryEventStore& memory() { return memory_; }

 private:
  MemoryEventStore memory_;
};

}  // namespace corvane::relay
