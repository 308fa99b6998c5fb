#include "relay/redis_rate_limits.h"

#include <charconv>
#include <cmath>

#include "common/log.h"
#include "relay/event_store.h"
#include "relay/post_rate_limiter.h"
#include "relay/redis_event_store.h"

namespace corvane::relay {

namespace {

// KEYS[1]: the bucket; ARGV: rate per second, capacity. Returns "" when a token was
// taken, else the seconds until one is there (as text: Lua numbers reach the caller as
// integers). A missing bucket is a full one; a clock that went back refills nothing.
// The bucket lives until it would be full again (at most some 30 years, for tiny rates).
constexpr const char* kTakeScript = R"lua(
local rate, capacity = tonumber(ARGV[1]), tonumber(ARGV[2])
local t = redis.call('TIME')
local nowUs = tonumber(t[1]) * 1000000 + tonumber(t[2])
local bucket = redis.call('HMGET', KEYS[1], 'tokens', 'at_us')
local tokens, at = tonumber(bucket[1]), tonumber(bucket[2])
if tokens == nil or at == nil then
  tokens = capacity
else
  tokens = math.min(capacity, tokens + math.max(0, nowUs - at) / 1000000 * rate)
end
local wait = ''
if tokens < 1 then
  wait = string.format('%.17g', (1 - tokens) / rate)
else
  tokens = tokens - 1
end
redis.call('HSET', KEYS[1], 'tokens', string.format('%.17g', tokens), 'at_us', string.format('%.0f', nowUs))
redis.call('PEXPIRE', KEYS[1], math.min(math.ceil((capacity - tokens) / rate * 1000), 1e12))
return wait
)lua";

}  // namespace

RedisRateLimits::RedisRateLimits(std::shared_ptr<hiredis::AsyncConnection> link, RateKind kind, double perSecond)
    : link_(std::move(link)),
      keyPrefix_(std::string(RedisEventStore::kKeyPrefix) + "rate:" + std::string(nameOf(kind)) + ":"),
      rate_(perSecond),
      capacity_(PostRateLimiter::capacityFor(perSecond)) {}

boost::asio::awaitable<Result<std::optional<double>>> RedisRateLimits::take(std::string client) {
  using Taken = Result<std::optional<double>>;
  // A rate so high that its bucket holds more than a double can count never refuses.
  if (rate_ <= 0 || !std::isfinite(capacity_)) co_return Taken(std::nullopt);
  // Built before the co_await: g++ 12 miscompiles braced lists in a coroutine's awaited call.
  std::vector<std::string> command{"EVAL", kTakeScript, "1", keyOf(client), fmt::format("{}", rate_),
                                   fmt::format("{}", capacity_)};
  auto reply = co_await link_->command(std::move(command));
  if (!reply) co_return Error{std::string(kStorageUnavailable)};
  if (reply->isError() || reply->type != hiredis::Reply::Type::string) {
    logf("corvane-relay: Redis refused the rate limit script: {}", reply->text);
    co_return Error{std::string(kStorageUnavailable)};
  }
  if (reply->text.empty()) co_return Taken(std::nullopt);
  double wait = 0;
  auto [end, failure] = std::from_chars(reply->text.data(), reply->text.data() + reply->text.size(), wait);
  if (failure != std::errc{}) co_return Error{std::string(kStorageUnavailable)};
  co_return Taken(wait);
}

}  // namespace corvane::relay
