#pragma once
// How long an outbox sender waits after a failed post before it posts again. Each
// failure in a row doubles the wait, from 100 ms up to 5 s (the receiver's own pause
// after a failure), with jitter so that the senders of many players do not come back
// to a relay in step; a wait the relay asked for (429 "retry_after_seconds", a
// Retry-After header) is honoured when it is longer. A post that gets through starts
// over. While the wait runs the sender still runs the mod's local commands; only its
// posts wait, whatever wakes it (a tick, a new write of the outbox).
#include <chrono>
#include <functional>
#include <optional>
#include <random>

namespace corvane {

struct BackoffPolicy {
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  /// The wait after the first failure in a row (then 2x, 4x, ...).
  std::chrono::milliseconds first{100};
  /// The longest wait of the doubling.
  std::chrono::milliseconds cap{5000};
  /// The longest wait a relay may ask for: a relay asking for hours is not obeyed for
  /// hours, the relay's own retention (10 minutes) is the most worth waiting.
  std::chrono::milliseconds longestAsked{std::chrono::minutes(10)};
  /// Where the time comes from; empty: the steady clock. Tests turn it by hand.
  Clock now;
  /// Off, every failed post is tried again at the next pass (the behaviour before the
  /// back-off; kept for measuring the difference).
  bool enabled = true;
};

class PostBackoff {
 public:
  explicit PostBackoff(BackoffPolicy policy = {});

  /// Whether a post may go now.
  bool mayPost() const;
  /// A post got through: the next may go at once, and the doubling starts over.
  void succeeded();
  /// A post failed; `asked` is the wait the relay asked for, when it did.
  void failed(std::optional<std::chrono::milliseconds> asked = std::nullopt);

  /// Failures since the last post that got through.
  int failuresInARow() const { return failures_; }
  /// The wait the last failure started (zero before any).
  std::chrono::milliseconds lastWait() const { return lastWait_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  BackoffPolicy policy_;
  std::mt19937 random_;
  int failures_ = 0;
  std::chrono::milliseconds lastWait_{0};
  std::optional<std::chrono::steady_clock::time_point> notBefore_;
};

}  // namespace corvane
