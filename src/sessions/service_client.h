#pragma once
// The client for the relay's named services: a call is a "service_request" message
// posted like any outbox message, answered by the "service_response" event with the
// same request id that the receiver hands over. Rate-limited calls are retried.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"

namespace corvane {

/// What a call gives back: the answer object (present on success, and on a failure
/// that came from the server's answer) and the error (empty on success).
struct ServiceCallResult {
  std::optional<json::Value> response;
  Status error;
  bool ok() const { return !error.has_value(); }
};

/// What the client needs from the rest of the process; tests replace each part.
struct ServiceClientHooks {
  /// Posts the encoded message array; true only for HTTP 200 (RelayClient::sendToServer).
  std::function<bool(std::string_view encoded)> send;
  /// Every delivered answer's "server_now_ms" (the session manager's server clock).
  std::function<void(int64_t serverNowMs)> updateServerTime;
  /// Sleeps between rate-limited attempts; empty: std::this_thread::sleep_for.
  std::function<void(std::chrono::nanoseconds)> sleep;
  /// How long an attempt waits for its answer after the post returned.
  std::chrono::milliseconds answerTimeout{10'000};
};

/// Calls with at most this many attempts when the server keeps rate-limiting.
inline constexpr int kServiceAttempts = 4;

class AppServiceClient {
 public:
  AppServiceClient() = default;
  /// Sets the session identity ("app-" + token); call once at start-up before any request.
  /// Request numbers continue after `countFrom`: the main flow gives its start time in
  /// Unix milliseconds, so an answer to an earlier run's request (fetched again when
  /// the receiver resumes its kept cursor) never matches a call of this run.
  void initialize(const std::string& clientToken, int64_t countFrom = 0);
  /// Connects the post and the clock; call before any request.
  void setHooks(ServiceClientHooks hooks);
  const std::string& appSessionID() const { return appSessionID_; }

  /// One call with up to four attempts; blocks the calling thread.
  ServiceCallResult request(const std::string& serviceName, const json::Value& payload);
  /// Exactly one attempt.
  ServiceCallResult requestOnce(const std::string& serviceName, const json::Value& payload);
  /// True when `event` is a "service_response" a waiting attempt claimed. Never blocks.
  bool handleEvent(const json::Value& event);

 private:
  struct Slot;  // one-slot answer queue
  std::atomic<int64_t> requestCounter_{0};
  std::string appSessionID_;
  ServiceClientHooks hooks_;
  std::mutex mu_;  // a leaf: guards pending_ only
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_;
};

/// True when both are present and the answer's "error" reads "Rate limit exceeded"
/// (trimmed, any case).
bool isRateLimitServiceError(const std::optional<json::Value>& response, const Status& err);
/// The pause before retrying a rate-limited call: "retry_after_seconds" + 25 ms, at
/// most 2 s; zero means do not retry.
std::chrono::nanoseconds serviceRetryDelay(const std::optional<json::Value>& response);

/// The one client of the process (`appServices`), created empty on first use.
AppServiceClient& appServices();

/// How the session manager calls services; tests script their own answers.
using ServiceCaller = std::function<ServiceCallResult(const std::string& serviceName, const json::Value& payload)>;

}  // namespace corvane
