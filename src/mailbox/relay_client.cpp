#include "mailbox/relay_client.h"

#include <fmt/format.h>

#include <utility>

#include "common/dynamic_readers.h"
#include "common/json.h"
#include "common/log.h"

namespace corvane {

RelayClient::RelayClient(std::string baseUrl, std::string clientToken, const std::atomic<bool>& running,
                         RelayTimeouts timeouts)
    : baseUrl_(std::move(baseUrl)),
      clientToken_(std::move(clientToken)),
      running_(running),
      sendClient_(timeouts.send),
      pollClient_(timeouts.poll) {}

HttpHeaders RelayClient::identityHeaders() const {
  HttpHeaders headers;
  // The relay addresses events by this token; without one the header is left out.
  if (!clientToken_.empty()) headers.push_back({std::string(kClientTokenHeader), clientToken_});
  return headers;
}

PostOutcome RelayClient::post(std::string_view jsonPayload, bool logTooLarge) const {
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
    // During shutdown a failing post is expected and not worth a line.
    if (running_.load()) logf("Sender: HTTP Error: {}\n", result.failure().message);
    return PostOutcome::Failed;
  }
  const HttpResponse& response = result.response();
  if (response.statusCode == 200) return PostOutcome::Accepted;
  const bool tooLarge = response.statusCode == 413;
  if (!tooLarge || logTooLarge) {
    logf("Sender: Server returned an error ({}).\n", response.statusLine);
    logf("Sender: Server error details: {}\n", response.body);
  }
  return tooLarge ? PostOutcome::TooLarge : PostOutcome::Failed;
}

HttpResult RelayClient::pollEvents(int64_t since, int64_t sinceId) const {
  const std::string url = fmt::format("{}?since={}&since_id={}", baseUrl_ + std::string(kRelayReceivePath), since,
                                      sinceId);
  return pollClient_.get(url, identityHeaders());
}

}  // namespace corvane
