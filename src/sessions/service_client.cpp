#include "sessions/service_client.h"

#include <fmt/format.h>

#include <exception>
#include <thread>

#include "common/dynamic_readers.h"
#include "sessions/session_codes.h"

namespace corvane {

namespace {

constexpr auto kRetryMargin = std::chrono::milliseconds(25);
constexpr auto kLongestRetryDelay = std::chrono::seconds(2);

json::Value invalidResponseSubstitute() {
  return json::Value{{"status", "error"}, {"error", "Invalid service response"}};
}

}  // namespace

/// Where the receiver's thread leaves the one answer an attempt waits for. Offering
/// never waits: a second answer while the first is still there is dropped.
struct AppServiceClient::Slot {
  std::mutex mu;  // a leaf, like the client's own
  std::condition_variable filled;
  std::optional<json::Value> answer;

  void offer(json::Value value) {
    {
      std::lock_guard lock(mu);
      if (answer) return;
      answer = std::move(value);
    }
    filled.notify_one();
  }

  std::optional<json::Value> waitFor(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu);
    filled.wait_for(lock, timeout, [&] { return answer.has_value(); });
    return std::move(answer);
  }
};

void AppServiceClient::initialize(const std::string& clientToken, int64_t countFrom) {
  appSessionID_ = "app-" + clientToken;
  requestCounter_.store(countFrom);
}

void AppServiceClient::setHooks(ServiceClientHooks hooks) { hooks_ = std::move(hooks); }

ServiceCallResult AppServiceClient::request(const std::string& serviceName, const json::Value& payload) {
  if (serviceName.empty()) return {std::nullopt, Error{"service name is required"}};
  for (int attempt = 1;; ++attempt) {
    ServiceCallResult result = requestOnce(serviceName, payload);
    if (!isRateLimitServiceError(result.response, result.error)) return result;
    const auto delay = serviceRetryDelay(result.response);
    if (delay.count() == 0 || attempt == kServiceAttempts) return result;
    if (hooks_.sleep) {
      hooks_.sleep(delay);
    } else {
      std::this_thread::sleep_for(delay);
    }
  }
}

ServiceCallResult AppServiceClient::requestOnce(const std::string& serviceName, const json::Value& payload) {
  const int64_t n = ++requestCounter_;
  const std::string requestID = fmt::format("{}_{}", appSessionID_, n);

  // The entry exists before the post goes out, so an answer that beats the wait below
  // waits in the slot; it goes again on every way out.
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(mu_);
    pending_[requestID] = slot;
  }
  struct PendingEntryRemover {
    AppServiceClient& client;
    const std::string& id;
    ~PendingEntryRemover() {
      std::lock_guard lock(client.mu_);
      client.pending_.erase(id);
    }
  } remover{*this, requestID};

  std::string encoded;
  try {
    encoded = json::dump(json::Value::array({json::Value{
        {"channel", "service_request"},
        {"sessionId", appSessionID_},
        {"req_id", requestID},
        {"service", serviceName},
        {"payload", payload},
    }}));
  } catch (const std::exception& e) {
    return {std::nullopt, Error{e.what()}};
  }

  if (!hooks_.send || !hooks_.send(encoded)) return {std::nullopt, Error{"service request failed to send"}};

  // The wait starts only once the post has returned.
  std::optional<json::Value> answer = slot->waitFor(hooks_.answerTimeout);
  if (!answer) return {std::nullopt, Error{"service request timed out"}};
  if (answer->is_null()) return {std::nullopt, Error{"empty service response"}};

  // Every delivered answer tells the server's time, an error answer too.
  if (hooks_.updateServerTime) hooks_.updateServerTime(getInt64Value(*answer, "server_now_ms", 0));

  std::string errorText = getStringValue(*answer, "error");
  if (!errorText.empty()) return {std::move(answer), Error{std::move(errorText)}};
  return {std::move(answer), std::nullopt};
}

bool AppServiceClient::handleEvent(const json::Value& event) {
  if (asciiLowered(getStringValue(event, "channel")) != "service_response") return false;
  const std::string requestID = getStringValue(event, "req_id");
  if (requestID.empty()) return false;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(requestID);
    if (it == pending_.end()) return false;
    slot = it->second;
  }
  const json::Value* response = field(event, "response");
  slot->offer(response && response->is_object() ? *response : invalidResponseSubstitute());
  return true;
}

bool isRateLimitServiceError(const std::optional<json::Value>& response, const Status& err) {
  if (!response || !err) return false;
  return equalsIgnoringCase(getStringValue(*response, "error"), "Rate limit exceeded");
}

std::chrono::nanoseconds serviceRetryDelay(const std::optional<json::Value>& response) {
  if (!response) return std::chrono::nanoseconds{0};
  const double seconds = getFloat64Value(*response, "retry_after_seconds", 0);
  if (!(seconds > 0)) return std::chrono::nanoseconds{0};
  const double nanos = seconds * 1e9;
  // Anything this long ends at the cap anyway (and would not fit the integer below).
  if (nanos >= 2e9) return kLongestRetryDelay;
  std::chrono::nanoseconds delay{static_cast<int64_t>(nanos)};
  if (delay.count() <= 0) delay = kRetryMargin;  // shorter than a nanosecond
  delay += kRetryMargin;
  return std::min<std::chrono::nanoseconds>(delay, kLongestRetryDelay);
}

AppServiceClient& appServices() {
  static AppServiceClient client;
  return client;
}

}  // namespace corvane
