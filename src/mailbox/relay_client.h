#pragma once
// Corvane's side of the relay server: the send post ("send.php", used by every outbox
// sender and by service calls) and the long-poll request ("receive.php", the receiver).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/run_flag.h"
#include "lib/curl/http_client.h"

namespace corvane {

inline constexpr std::string_view kRelaySendPath = "/trailmakers/corvane/send.php";
inline constexpr std::string_view kRelayReceivePath = "/trailmakers/corvane/receive.php";
inline constexpr std::string_view kClientTokenHeader = "X-Corvane-Client";

/// What became of one send post.
enum class PostOutcome {
  Accepted,  ///< status 200, whatever followed it (a body too large, cut off or late)
  TooLarge,  ///< status 413: the relay will not take this payload (smaller parts may pass)
  Failed,    ///< no answer, or any other status
};

/// One send post's outcome with the wait the relay asked for, if it asked.
struct PostResult {
  PostOutcome outcome = PostOutcome::Failed;
  /// The longer of a "Retry-After" header and a "retry_after_seconds" in the body.
  std::optional<std::chrono::milliseconds> retryAfter;
};

/// The most read of a send post's answer: the relay answers a post in a few dozen
/// bytes, and only a refusal's text and its "retry_after_seconds" are of use.
inline constexpr size_t kSendAnswerBytes = 64 * 1024;

struct RelayTimeouts {
  /// Whole send post; the client is shared by every sender and service call.
  std::chrono::milliseconds send{std::chrono::seconds(10)};
  /// Whole long poll, body included; the receiver's own client.
  std::chrono::milliseconds poll{std::chrono::seconds(30)};
};

/// One timed send post: when it left and when its answer was in (monotonic clock), and
/// the relay's time written into the answer ("server_now_ms"; 0 when it has none).
struct SendExchange {
  std::chrono::steady_clock::time_point sent;
  std::chrono::steady_clock::time_point answered;
  int64_t serverNowMs = 0;
};

/// Thread-safe: `sendToServer` may run on many threads at once (each keeps its own
/// connection); `pollEvents` is meant for the one receiver thread.
class RelayClient {
 public:
  /// `running` is the process run flag: failed posts are not logged once it is false.
  RelayClient(std::string baseUrl, std::string clientToken, const RunFlag& running,
              RelayTimeouts timeouts = {});

  /// Posts `jsonPayload` (a JSON array of messages) as the form field "json_payload".
  /// True only when the relay answered 200. Logs its own failures.
  bool sendToServer(std::string_view jsonPayload) const { return post(jsonPayload).outcome == PostOutcome::Accepted; }

  /// The same post, telling a payload refused as too large from other failures; a 413 is
  /// logged only when `logTooLarge` is set (the sender logs only the first of a split).
  PostResult post(std::string_view jsonPayload, bool logTooLarge = true) const;

  /// An empty post: the smallest round trip whose answer carries the relay's time. True
  /// when the relay answered 200.
  bool probe() const { return post("[]").outcome == PostOutcome::Accepted; }

  /// Told of every send post that got an answer, on the posting thread. Set before any
  /// post is made.
  void setExchangeObserver(std::function<void(const SendExchange&)> observer) { observer_ = std::move(observer); }

  /// One long poll for the events after the cursor (`since` seconds, `sinceId`); it
  /// gives up (a failure) within about a second of the run flag going false.
  HttpResult pollEvents(int64_t since, int64_t sinceId) const;

  const std::string& baseUrl() const { return baseUrl_; }
  const std::string& clientToken() const { return clientToken_; }
  const RunFlag& running() const { return running_; }

 private:
  HttpHeaders identityHeaders() const;

  std::string baseUrl_;
  std::string clientToken_;
  const RunFlag& running_;
  HttpClient sendClient_;
  std::function<void(const SendExchange&)> observer_;
  HttpClient pollClient_;
};

}  // namespace corvane
