/*
 * Decorates another EventStore. Its four awaitable calls go through the timing helper, while
 * start, expire and describe pass straight to the inner store untimed. It owns the inner store and
 * holds only a reference to the metrics.
 */
#pragma once
// A store that times every call of the store it wraps and counts it in the metrics.
#include <memory>

#include "relay/event_store.h"
#include "relay/relay_metrics.h"

namespace corvane::relay {

class TimedEventStore final : public EventStore {
 public:
  TimedEventStore(std::unique_ptr<EventStore> inner, RelayMetrics& metrics)
      : inner_(std::move(inner)), metrics_(metrics) {}

  // The wake callback is handed to the inner store unwrapped, so remote wakes are neither timed
  // nor counted.
  void start(std::function<void(const WakeList&)> onRemoteWake) override { inner_->start(std::move(onRemoteWake)); }
  boost::asio::awaitable<Result<std::vector<AppendedEvent>>> append(const std::string& owner,
                                                                   std::vector<NewEvent> events) override;
  boost::asio::awaitable<Result<EventBatch>> readAfter(const std::string& client, Cursor cursor,
                                                       BatchLimits limits) override;
  boost::asio::awaitable<Result<StoreUsage>> usageOf(const std::string& owner) override;
  boost::asio::awaitable<Result<size_t>> eventCount() override;
  void expire() override { inner_->expire(); }
  std::string describe() const override { return inner_->describe(); }

 private:
  template <typename T>
  boost::asio::awaitable<T> timed(const char* operation, boost::asio::awaitable<T> call);

  // The only owner of the wrapped store; it is destroyed together with this wrapper.
  std::unique_ptr<EventStore> inner_;
  // A reference, not a copy: the metrics object must outlive this store.
  RelayMetrics& metrics_;
};

}  // namespace corvane::relay
