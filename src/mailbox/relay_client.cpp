#include "mailbox/relay_client.h"

#include <fmt/format.h>

#include <cmath>
#include <utility>

#include "common/dynamic_readers.h"
#include "common/json.h"
#include "common/log.h"

namespace corvane {

namespace {

// The wait a refusal asks for: the "Retry-After" header or the relay's own
// "retry_after_seconds" (a rate limit's answer), the longer of the two.
std::optional<std::chrono::milliseconds> retryAfterOf(const HttpResponse& response) {
  std::optional<std::chrono::milliseconds> asked = response.retryAfter;
  if (auto decoded = json::parse(response.body); decoded && decoded->is_object()) {
    const double seconds = getFloat64Value(*decoded, "retry_after_seconds", 0);
    // Beyond a day is no wait anyone means (and would not fit the conversion).
    if (seconds > 0 && seconds < 86400) {
      auto fromBody = std::chrono::milliseconds(static_cast<int64_t>(std::ceil(seconds * 1000)));
      if (!asked || fromBody > *asked) asked = fromBody;
    }
  }
  return asked;
}

}  // namespace

RelayClient::RelayClient(std::string baseUrl, std::string clientToken, const RunFlag& running,
                         RelayTimeouts timeouts)
    : baseUrl_(std::move(baseUrl)),
      clientToken_(std::move(clientToken)),
      running_(running),
      sendClient_(timeouts.send, kSendAnswerBytes),
      pollClient_(timeouts.poll, kMaxAnswerBytes, [&running] { return running.load(); }) {}

HttpHeaders RelayClient::identityHeaders() const {
  HttpHeaders headers;
  // The relay addresses events by this token; without one the header is left out.
  if (!clientToken_.empty()) headers.push_back({std::string(kClientTokenHeader), clientToken_});
  return headers;
}

PostResult RelayClient::post(std::string_view jsonPayload, bool logTooLarge) const {
  HttpHeaders headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  for (auto& header : identityHeaders()) headers.push_back(std::move(header));
  const std::string body = "json_payload=" + formUrlEncode(jsonPayload);

  const std::string url = baseUrl_ + std::string(kRelaySendPath);
  SendExchange exchange;
  exchange.sent = std::chrono::steady_clock::now();
  HttpResult result = sendClient_.post(url, headers, body);
  exchange.answered = std::chrono::steady_clock::now();
  if (result.hasResponse() && observer_) {
    // Every answer counts, refusals too: the relay stamped it as it wrote it.
    auto answer = json::parse(result.response().body);
    if (answer && answer->is_object()) exchange.serverNowMs = getInt64Value(*answer, "server_now_ms", 0);
    observer_(exchange);
  }
  if (!result.hasResponse()) {
    // A 200 means the relay took the messages, whatever follows it: sending them again
    // would deliver them twice.
    if (result.failure().statusCode == 200) return {PostOutcome::Accepted, std::nullopt};
    // During shutdown a failing post is expected and not worth a line.
    if (running_.load()) logf("Sender: HTTP Error: {}\n", result.failure().message);
    return {PostOutcome::Failed, std::nullopt};
  }
  const HttpResponse& response = result.response();
  if (response.statusCode == 200) return {PostOutcome::Accepted, std::nullopt};
  const bool tooLarge = response.statusCode == 413;
  if (!tooLarge || logTooLarge) {
    logf("Sender: Server returned an error ({}).\n", response.statusLine);
    logf("Sender: Server error details: {}\n", response.body);
  }
  return {tooLarge ? PostOutcome::TooLarge : PostOutcome::Failed, retryAfterOf(response)};
}

HttpResult RelayClient::pollEvents(int64_t since, int64_t sinceId) const {
  const std::string url = fmt::format("{}?since={}&since_id={}", baseUrl_ + std::string(kRelayReceivePath), since,
                                      sinceId);
  return pollClient_.get(url, identityHeaders());
}

}  // namespace corvane
