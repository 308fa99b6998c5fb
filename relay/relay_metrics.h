#pragma once
// What operators watch, in the Prometheus text format: posts and polls answered by
// status, service calls by name and result, the storage's latency as a histogram, and
// gauges read when the page is asked for (held polls, events stored, connections).
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::relay {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

struct RelayGauges {
  size_t heldPolls = 0;
  size_t connectionsOpen = 0;
  std::optional<size_t> eventsStored;  ///< none when the storage did not answer
  bool storageUp = true;
};

class RelayMetrics {
 public:
  /// Upper bounds of the storage latency buckets, in seconds.
  static constexpr std::array<double, 12> kLatencyBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                                            0.01,   0.025,   0.05,   0.1,   0.5,    2.5};

  void countPost(unsigned status) { ++posts_[status]; }
  void countPoll(unsigned status) { ++polls_[status]; }
  /// `service` empty: a name the relay does not run (not a label of its own, so callers
  /// cannot grow the page without bound).
  void countServiceCall(std::string_view service, bool failed);
  void observeStorage(std::string_view operation, std::chrono::steady_clock::duration took, bool failed);

  std::string render(const RelayGauges& gauges) const;

 private:
  struct Histogram {
    std::array<uint64_t, kLatencyBounds.size()> buckets{};
    uint64_t count = 0;
    double sum = 0;
    uint64_t failed = 0;
  };

  std::map<unsigned, uint64_t> posts_;
  std::map<unsigned, uint64_t> polls_;
  std::map<std::pair<std::string, std::string>, uint64_t> serviceCalls_;  ///< (service, result)
  std::map<std::string, Histogram, std::less<>> storage_;                 ///< by operation
};

}  // namespace corvane::relay
