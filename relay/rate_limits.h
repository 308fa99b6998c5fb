#pragma once
// Each client's rate of posts (or of service calls), asked through one awaitable
// interface: kept in this instance's memory, or in Redis when several relay instances
// serve the same clients, so a client that spreads its posts over them still gets its
// one rate. The buckets are token buckets holding two seconds' worth; a refused take
// costs nothing.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace corvane::relay {

/// What a limit counts. Each kind keeps its buckets apart from the other's.
enum class RateKind { post, service };

/// "post" or "service": the kind's part of a shared bucket's key.
constexpr std::string_view nameOf(RateKind kind) { return kind == RateKind::post ? "post" : "service"; }

class RateLimits {
 public:
  virtual ~RateLimits() = default;

  /// Takes one from `client`'s bucket: nullopt when it may go ahead; when the bucket is
  /// empty, the seconds until it holds one again (and nothing is taken). Fails with
  /// "storage unavailable" when shared storage does not answer (in time).
  virtual boost::asio::awaitable<Result<std::optional<double>>> take(std::string client) = 0;

  /// Forgets the buckets that have filled up again; the relay's periodic sweep calls it.
  virtual void prune() = 0;
};

}  // namespace corvane::relay
