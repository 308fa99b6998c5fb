#pragma once
// Rate limits kept in this relay instance's memory: a PostRateLimiter behind the
// awaitable interface. Answers at once and never fails.
#include "relay/post_rate_limiter.h"
#include "relay/rate_limits.h"

namespace corvane::relay {

class MemoryRateLimits final : public RateLimits {
 public:
  /// `perSecond` <= 0 switches the limit off.
  explicit MemoryRateLimits(double perSecond) : limiter_(perSecond) {}

  boost::asio::awaitable<Result<std::optional<double>>> take(std::string client) override;
  void prune() override;

 private:
  PostRateLimiter limiter_;
};

}  // namespace corvane::relay
