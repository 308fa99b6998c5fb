/*
 * Keeps one token bucket per client, refilled lazily from the time elapsed since its last update
 * instead of by a timer: take refills and then spends, and prune drops buckets that would be full
 * by now.
 */
#include "relay/post_rate_limiter.h"

#include <algorithm>

namespace corvane::relay {

PostRateLimiter::PostRateLimiter(double postsPerSecond)
    : rate_(postsPerSecond), capacity_(capacityFor(postsPerSecond)) {}

double PostRateLimiter::capacityFor(double postsPerSecond) { return std::max(1.0, 2 * postsPerSecond); }

double PostRateLimiter::refilled(const Bucket& bucket, Clock::time_point now) const {
  double seconds = std::chrono::duration<double>(now - bucket.updated).count();
  // A clock reading earlier than the last update refills nothing, and the bucket never holds more
  // than its capacity.
  return std::min(capacity_, bucket.tokens + std::max(0.0, seconds) * rate_);
}

std::optional<double> PostRateLimiter::take(std::string_view client, Clock::time_point now) {
  if (rate_ <= 0) return std::nullopt;
  auto [it, added] = buckets_.try_emplace(std::string(client), Bucket{capacity_, now});
  Bucket& bucket = it->second;
  bucket.tokens = refilled(bucket, now);
  bucket.updated = now;
  // For example, at 2 posts per second with 0.5 tokens left, the wait is (1 - 0.5) / 2 = 0.25
  // seconds.
  if (bucket.tokens < 1) return (1 - bucket.tokens) / rate_;
  bucket.tokens -= 1;
  return std::nullopt;
}

void PostRateLimiter::prune(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) { return refilled(entry.second, now) >= capacity_; });
}

}  // namespace corvane::relay
