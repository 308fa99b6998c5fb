/*
 * Sends one outbox payload to the relay's send path as a form-encoded POST, adding the client
 * token header when the relay has one, and sorts the answer into accepted (200), too large (413)
 * or failed.
 */
#include "mailbox/outbox_sender_post.h"

#include <chrono>
#include <string>
#include <utility>

#include "common/http_client.h"
#include "common/log.h"

namespace corvane {

namespace {

// The send post's whole time-out, as the relay client's own.
constexpr std::chrono::seconds kSendTimeout{10};

}  // namespace

PostOutcome postOutboxPayload(const RelayClient& relay, std::string_view jsonPayload, bool logTooLarge) {
  // Made once on the first call and shared by every later post from any sender.
  static const HttpClient client(kSendTimeout);
  HttpHeaders headers{{"Content-Type", "application/x-www-form-urlencoded"}};
  if (!relay.clientToken().empty()) headers.push_back({std::string(kClientTokenHeader), relay.clientToken()});
  const std::string body = "json_payload=" + formUrlEncode(jsonPayload);

  HttpResult result = client.post(relay.baseUrl() + std::string(kRelaySendPath), headers, body);
  if (!result.hasResponse()) {
    // During shutdown a failing post is expected and not worth a line.
    if (relay.running().load()) logf("Sender: HTTP Error: {}\n", result.failure().message);
    return PostOutcome::Failed;
  }
  const HttpResponse& response = result.response();
  if (response.statusCode == 200) return PostOutcome::Accepted;
  // A 413 is logged only when the caller asks; postInOrder asks only at a pass's first refusal.
  if (response.statusCode != 413 || logTooLarge) {
    logf("Sender: Server returned an error ({}).\n", response.statusLine);
    logf("Sender: Server error details: {}\n", response.body);
  }
  // Every status other than 200 and 413, such as 500, counts as Failed.
  return response.statusCode == 413 ? PostOutcome::TooLarge : PostOutcome::Failed;
}

}  // namespace corvane
