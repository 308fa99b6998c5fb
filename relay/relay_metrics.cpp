/*
 * Counts requests, service calls and storage latency in ordered maps and renders them as a
 * Prometheus text page. The count and observe methods add to the maps as work finishes, and render
 * writes them out next to gauges the caller reads at scrape time. Each metric family gets a HELP
 * and TYPE header before its samples. Because every map is ordered, series come out sorted by key
 * and in the same order on each scrape.
 */
#include "relay/relay_metrics.h"

#include <fmt/format.h>

namespace corvane::relay {

namespace {

// Writes one HELP and one TYPE line per family, even when no samples follow, as when posts_ is
// still empty.
void header(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// Label values are the relay's own names, but a service name comes from a client:
// escaped as the format asks.
std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Backslash and double quote get a backslash before them, and a newline becomes the two
    // characters backslash and n, so a"b renders as a\"b. Every other byte passes through
    // unchanged.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

void RelayMetrics::countServiceCall(std::string_view service, bool failed) {
  // Every empty name shares the single "unknown" series. The result label is only "ok" or "error",
  // and operator[] creates a missing key at 0 before the increment.
  ++serviceCalls_[{service.empty() ? "unknown" : std::string(service), failed ? "error" : "ok"}];
}

void RelayMetrics::observeStorage(std::string_view operation, std::chrono::steady_clock::duration took,
                                  bool failed) {
  // The lookup can take a string_view because storage_ uses std::less<>, so a std::string is built
  // only the first time an operation is seen.
  auto it = storage_.find(operation);
  if (it == storage_.end()) it = storage_.emplace(std::string(operation), Histogram{}).first;
  Histogram& histogram = it->second;
  double seconds = std::chrono::duration<double>(took).count();
  // The buckets are cumulative: a 0.003 s call increments every bucket from 0.005 upward, 6 of the
  // 12. A call over 2.5 s lands in none and shows only in +Inf through count.
  for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
    if (seconds <= kLatencyBounds[i]) ++histogram.buckets[i];
  }
  ++histogram.count;
  histogram.sum += seconds;
  if (failed) ++histogram.failed;
}

std::string RelayMetrics::render(const RelayGauges& gauges) const {
  std::string out;
  header(out, "corvane_relay_held_polls", "gauge", "Polls held open waiting for events.");
  out += fmt::format("corvane_relay_held_polls {}\n", gauges.heldPolls);
  header(out, "corvane_relay_connections_open", "gauge", "Client connections open.");
  out += fmt::format("corvane_relay_connections_open {}\n", gauges.connectionsOpen);
  header(out, "corvane_relay_storage_up", "gauge", "1 when the event storage answered this scrape.");
  out += fmt::format("corvane_relay_storage_up {}\n", gauges.storageUp ? 1 : 0);
  // When the storage did not answer, the whole family is left out rather than shown as 0.
  if (gauges.eventsStored) {
    header(out, "corvane_relay_events_stored", "gauge", "Events kept for delivery, all clients.");
    out += fmt::format("corvane_relay_events_stored {}\n", *gauges.eventsStored);
  }
  header(out, "corvane_relay_posts_total", "counter", "send.php requests answered, by HTTP status.");
  for (const auto& [status, n] : posts_) out += fmt::format("corvane_relay_posts_total{{status=\"{}\"}} {}\n", status, n);
  header(out, "corvane_relay_polls_total", "counter", "receive.php requests answered, by HTTP status.");
  for (const auto& [status, n] : polls_) out += fmt::format("corvane_relay_polls_total{{status=\"{}\"}} {}\n", status, n);
  header(out, "corvane_relay_service_calls_total", "counter", "Service calls, by service and result.");
  for (const auto& [key, n] : serviceCalls_) {
    // Only the service name goes through labelValue. Statuses, results and operation names are
    // fixed by the relay.
    out += fmt::format("corvane_relay_service_calls_total{{service=\"{}\",result=\"{}\"}} {}\n", labelValue(key.first),
                       key.second, n);
  }
  header(out, "corvane_relay_storage_seconds", "histogram", "Time the event storage took per call, by operation.");
  for (const auto& [operation, histogram] : storage_) {
    for (size_t i = 0; i < kLatencyBounds.size(); ++i) {
      out += fmt::format("corvane_relay_storage_seconds_bucket{{operation=\"{}\",le=\"{}\"}} {}\n", operation,
                         kLatencyBounds[i], histogram.buckets[i]);
    }
    // The +Inf bucket is the total count, because every observation falls at or below +Inf.
    out += fmt::format("corvane_relay_storage_seconds_bucket{{operation=\"{}\",le=\"+Inf\"}} {}\n", operation,
                       histogram.count);
    out += fmt::format("corvane_relay_storage_seconds_sum{{operation=\"{}\"}} {}\n", operation, histogram.sum);
    out += fmt::format("corvane_relay_storage_seconds_count{{operation=\"{}\"}} {}\n", operation, histogram.count);
  }
  header(out, "corvane_relay_storage_failures_total", "counter", "Event storage calls that failed, by operation.");
  // Failed calls are counted here and are also included in the latency histogram above.
  for (const auto& [operation, histogram] : storage_) {
    out += fmt::format("corvane_relay_storage_failures_total{{operation=\"{}\"}} {}\n", operation, histogram.failed);
  }
  return out;
}

}  // namespace corvane::relay
