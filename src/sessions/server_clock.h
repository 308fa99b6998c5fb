#pragma once
// The server clock: one offset between the relay's clock and ours, replaced by every
// sample ("server_now_ms" of each answer). Thread-safe; its mutex is a leaf.
#include <cstdint>
#include <functional>
#include <mutex>

namespace corvane {

/// Local Unix milliseconds; tests inject their own.
using LocalClock = std::function<int64_t()>;

class ServerClock {
 public:
  explicit ServerClock(LocalClock localNowMs = {});  ///< empty: unixMillis
  /// Values below 1 are ignored.
  void updateServerTime(int64_t serverNowMs);
  int64_t currentEstimatedServerMs();
  int64_t localTimeFromServerMs(int64_t serverMs);
  int64_t localNowMs() const;
  int64_t offsetMs();

 private:
  LocalClock localNowMs_;
  std::mutex mu_;
  int64_t serverOffsetMs_ = 0;
};

}  // namespace corvane
