#pragma once
// Faults an operator switches on for tests of the daemon's failure paths: a slow relay,
// error statuses with a chosen body, an HTML error page from a "proxy", failures that
// stop after a number of requests. All off unless a --test-* option asks for them.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "relay/http_answer.h"

namespace corvane::relay {

enum class Endpoint { send, receive };

struct TestFaults {
  std::chrono::milliseconds delay{0};       ///< --test-delay-ms: every answer waits this long
  unsigned failStatus = 0;                  ///< --test-fail-status: 0 for none
  std::string failBody = "Injected failure";  ///< --test-fail-body
  bool htmlError = false;                   ///< --test-html-error: a proxy's 502 HTML page
  bool keepAnswer = false;                  ///< --test-fail-keep-answer: serve normally, then fail the status
  int64_t failCount = -1;                   ///< --test-fail-count: -1 for every request
  bool onSend = true;                       ///< --test-endpoints send|receive|both
  bool onReceive = true;
  bool noPostClock = false;                 ///< --test-no-post-clock: send answers without "server_now_ms"

  bool failing() const { return failStatus != 0 || htmlError; }
  bool active() const { return failing() || delay.count() > 0 || noPostClock; }
};

class FaultInjector {
 public:
  explicit FaultInjector(TestFaults faults) : faults_(std::move(faults)) {}

  bool affects(Endpoint endpoint) const {
    return endpoint == Endpoint::send ? faults_.onSend : faults_.onReceive;
  }
  std::chrono::milliseconds delayFor(Endpoint endpoint) const {
    return affects(endpoint) ? faults_.delay : std::chrono::milliseconds(0);
  }
  /// The failing answer for this request, if it is to fail; counts the failures.
  std::optional<HttpAnswer> failureFor(Endpoint endpoint);
  /// True when a failing request is still served and only its status is replaced.
  bool keepsAnswer() const { return faults_.keepAnswer; }
  /// False when send answers are to go out without the relay's time, as older relays sent them.
  bool stampsPosts() const { return !faults_.noPostClock; }

 private:
  TestFaults faults_;
  int64_t failed_ = 0;
};

}  // namespace corvane::relay
