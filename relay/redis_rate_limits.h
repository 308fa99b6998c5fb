#pragma once
// Rate limits shared by every relay instance on one Redis: each client's bucket is a
// hash under "corvane:relay:rate:<kind>:<client>", taken from by one script that reads
// Redis's own clock (the instances' clocks may differ) and lets the hash expire once
// the bucket would be full again, so idle clients cost nothing.
#include <memory>
#include <string>

#include "lib/hiredis/async_connection.h"
#include "relay/rate_limits.h"

namespace corvane::relay {

class RedisRateLimits final : public RateLimits {
 public:
  /// Buckets of `kind` that fill at `perSecond` (<= 0: no limit), kept over `link`,
  /// which the limits of both kinds may share. The link is started by its owner.
  RedisRateLimits(std::shared_ptr<hiredis::AsyncConnection> link, RateKind kind, double perSecond);

  boost::asio::awaitable<Result<std::optional<double>>> take(std::string client) override;
  /// Redis drops full buckets by itself.
  void prune() override {}

  /// Where `client`'s bucket is kept.
  std::string keyOf(std::string_view client) const { return keyPrefix_ + std::string(client); }

 private:
  std::shared_ptr<hiredis::AsyncConnection> link_;
  std::string keyPrefix_;
  double rate_;
  double capacity_;
};

}  // namespace corvane::relay
