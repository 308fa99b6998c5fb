#pragma once
// Each client's posts per second: a token bucket per "X-Corvane-Client" token that holds
// two seconds' worth of posts. A refused post takes no token, so a client that retries
// at once (the daemon does, every 25 ms) gets through as soon as its rate allows.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace corvane::relay {

class PostRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;

  /// `postsPerSecond` <= 0 switches the limit off.
  explicit PostRateLimiter(double postsPerSecond);

  /// What a bucket holds when full: two seconds' worth, and at least one post.
  static double capacityFor(double postsPerSecond);

  /// Takes one post from `client`'s bucket at `now`; when the bucket is empty, the
  /// seconds until it holds a post again (and nothing is taken).
  std::optional<double> take(std::string_view client, Clock::time_point now);

  /// Forgets clients whose buckets have filled up again (they are as good as new).
  void prune(Clock::time_point now);
  size_t clients() const { return buckets_.size(); }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point updated;
  };
  double refilled(const Bucket& bucket, Clock::time_point now) const;

  double rate_;
  double capacity_;
  std::unordered_map<std::string, Bucket> buckets_;
};

}  // namespace corvane::relay
