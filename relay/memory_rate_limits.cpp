/*
 * Forwards take and prune to the PostRateLimiter with the current steady clock time; take never
 * suspends.
 */
#include "relay/memory_rate_limits.h"

#include <chrono>

namespace corvane::relay {

boost::asio::awaitable<Result<std::optional<double>>> MemoryRateLimits::take(std::string client) {
  co_return Result<std::optional<double>>(limiter_.take(client, std::chrono::steady_clock::now()));
}

void MemoryRateLimits::prune() { limiter_.prune(std::chrono::steady_clock::now()); }

}  // namespace corvane::relay
