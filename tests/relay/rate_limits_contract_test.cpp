// What every rate limit promises the relay, run against the in-memory limits and the
// Redis limits alike: a burst of two seconds' worth, then the wait for the next one;
// refused takes cost nothing; clients and kinds apart; a rate of 0 is no limit. Then
// what only the shared limits do: several instances take from one bucket, full buckets
// vanish, and a Redis that is gone fails the check until it is back.
#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "await_in.h"
#include "lib/hiredis/redis_url.h"
#include "redis_process.h"
#include "relay/memory_rate_limits.h"
#include "relay/redis_rate_limits.h"

namespace corvane::relay {
namespace {

using corvane::testing::awaitIn;
using corvane::testing::MakerNames;
using corvane::testing::RedisProcess;
using corvane::testing::runUntil;
using namespace std::chrono_literals;

std::shared_ptr<hiredis::AsyncConnection> connectedLink(boost::asio::io_context& io, const RedisProcess& redis,
                                                        hiredis::ConnectionOptions options = {}) {
  auto link = std::make_shared<hiredis::AsyncConnection>(io, *hiredis::parseRedisUrl(redis.url()), options);
  link->start();
  EXPECT_TRUE(runUntil(io, [&] { return link->connected(); }));
  return link;
}

struct MemoryLimitsMaker {
  static constexpr const char* kName = "memory";
  void prepare(boost::asio::io_context&) {}
  std::unique_ptr<RateLimits> make(RateKind, double perSecond) { return std::make_unique<MemoryRateLimits>(perSecond); }
};

struct RedisLimitsMaker {
  static constexpr const char* kName = "redis";
  // One server for the suite, emptied before each test.
  static RedisProcess& redis() {
    static RedisProcess process;  // ended when the test program exits
    return process;
  }
  void prepare(boost::asio::io_context& io) {
    redis().command({"FLUSHALL"});
    link = connectedLink(io, redis());
  }
  std::unique_ptr<RateLimits> make(RateKind kind, double perSecond) {
    return std::make_unique<RedisRateLimits>(link, kind, perSecond);
  }
  std::shared_ptr<hiredis::AsyncConnection> link;
};

std::optional<double> takeFrom(boost::asio::io_context& io, RateLimits& limits, const std::string& client) {
  auto taken = awaitIn(io, limits.take(client));
  EXPECT_TRUE(taken) << (taken ? "" : taken.error().message);
  if (!taken) return std::nullopt;
  return *taken;
}

template <typename Maker>
class RateLimitsContract : public ::testing::Test {
 protected:
  void SetUp() override { maker.prepare(io); }
  std::optional<double> take(RateLimits& limits, const std::string& client) { return takeFrom(io, limits, client); }

  boost::asio::io_context io;
  Maker maker;
};

using Limits = ::testing::Types<MemoryLimitsMaker, RedisLimitsMaker>;
TYPED_TEST_SUITE(RateLimitsContract, Limits, MakerNames);

TYPED_TEST(RateLimitsContract, ABurstOfTwoSecondsThenTheWaitForTheNextWithClientsAndKindsApart) {
  auto posts = this->maker.make(RateKind::post, 1);  // bursts of 2
  auto calls = this->maker.make(RateKind::service, 1);
  EXPECT_FALSE(this->take(*posts, "a"));
  EXPECT_FALSE(this->take(*posts, "a"));
  auto wait = this->take(*posts, "a");
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, 0);
  EXPECT_LE(*wait, 1.0);
  EXPECT_FALSE(this->take(*posts, "b"));  // another client has its own bucket
  EXPECT_FALSE(this->take(*calls, "a"));  // and so has another kind
  EXPECT_FALSE(this->take(*calls, "a"));
  EXPECT_TRUE(this->take(*calls, "a"));
}

TYPED_TEST(RateLimitsContract, RefusedTakesCostNothingAndTheBucketRefillsAtTheRate) {
  auto limits = this->maker.make(RateKind::post, 2);  // bursts of 4, one more each half second
  int allowed = 0;
  std::optional<double> wait;
  while (!(wait = this->take(*limits, "a")) && allowed < 100) ++allowed;
  ASSERT_TRUE(wait);
  EXPECT_GE(allowed, 4);
  // Retrying at once, as the daemon does, does not push the next post back: had these
  // taken anything, the bucket would be ten seconds in debt.
  for (int i = 0; i < 20; ++i) this->take(*limits, "a");
  std::this_thread::sleep_for(std::chrono::duration<double>(*wait) + 10ms);
  EXPECT_FALSE(this->take(*limits, "a"));
}

TYPED_TEST(RateLimitsContract, ARateOfZeroOrLessIsNoLimit) {
  for (double rate : {0.0, -1.0}) {
    auto limits = this->maker.make(RateKind::post, rate);
    for (int i = 0; i < 50; ++i) ASSERT_FALSE(this->take(*limits, "a")) << rate << " " << i;
  }
}

TYPED_TEST(RateLimitsContract, ExtremeRatesStillAnswer) {
  auto tiny = this->maker.make(RateKind::post, 1e-20);  // one post, then ages
  EXPECT_FALSE(this->take(*tiny, "a"));
  auto wait = this->take(*tiny, "a");
  ASSERT_TRUE(wait);
  EXPECT_GT(*wait, 1e18);
  auto huge = this->maker.make(RateKind::post, 1e308);
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(this->take(*huge, "a")) << i;
}

// ---- What only the shared limits do.

TEST(RedisRateLimits, InstancesTakeFromOneBucketThatVanishesOnceFullAgain) {
  RedisProcess redis;
  boost::asio::io_context io;
  // Two instances: each its own connection.
  RedisRateLimits a(connectedLink(io, redis), RateKind::post, 1);
  RedisRateLimits b(connectedLink(io, redis), RateKind::post, 1);
  EXPECT_FALSE(takeFrom(io, a, "c"));
  EXPECT_FALSE(takeFrom(io, b, "c"));
  EXPECT_TRUE(takeFrom(io, a, "c"));
  EXPECT_TRUE(takeFrom(io, b, "c"));
  EXPECT_EQ(a.keyOf("c"), "corvane:relay:rate:post:c");

  RedisRateLimits fast(connectedLink(io, redis), RateKind::post, 10);
  EXPECT_FALSE(takeFrom(io, fast, "d"));
  auto ttl = std::stoll(redis.command({"PTTL", fast.keyOf("d")}));
  EXPECT_GT(ttl, 0);
  EXPECT_LE(ttl, 100);  // one post at 10 a second
  EXPECT_TRUE(runUntil(io, [&] { return redis.command({"EXISTS", fast.keyOf("d")}) == "0"; }, 5s));
}

TEST(RedisRateLimits, RedisGoneFailsTheCheckUntilItIsBack) {
  RedisProcess redis;
  boost::asio::io_context io;
  hiredis::ConnectionOptions options;
  options.reconnectDelay = 20ms;
  auto link = connectedLink(io, redis, options);
  RedisRateLimits limits(link, RateKind::post, 5);
  EXPECT_FALSE(takeFrom(io, limits, "a"));
  redis.kill();
  ASSERT_TRUE(runUntil(io, [&] { return !link->connected(); }));
  auto refused = awaitIn(io, limits.take("a"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "storage unavailable");

  redis.restart();
  ASSERT_TRUE(runUntil(io, [&] { return link->connected(); }));
  EXPECT_FALSE(takeFrom(io, limits, "a"));
}

}  // namespace
}  // namespace corvane::relay
