// Each client's post rate: bursts of two seconds' worth, refill at the rate, refused
// posts cost nothing.
#include "relay/post_rate_limiter.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;

TEST(PostRateLimiter, AllowsABurstThenTheRateAndKeepsClientsApart) {
  PostRateLimiter limiter(5);  // bursts of 10
  PostRateLimiter::Clock::time_point now{};
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(limiter.take("a", now)) << i;
  auto wait = limiter.take("a", now);
  ASSERT_TRUE(wait);
  EXPECT_NEAR(*wait, 0.2, 1e-9);
  EXPECT_FALSE(limiter.take("b", now));  // another client is not affected
  // Refused posts take nothing: retrying at once does not push the next one back.
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(limiter.take("a", now + 10ms * i / 10));
  EXPECT_FALSE(limiter.take("a", now + 200ms));
  EXPECT_TRUE(limiter.take("a", now + 200ms));
}

TEST(PostRateLimiter, ForgetsClientsWhoseBucketsRefilledAndCanBeOff) {
  PostRateLimiter limiter(1);
  PostRateLimiter::Clock::time_point now{};
  EXPECT_FALSE(limiter.take("a", now));
  EXPECT_FALSE(limiter.take("b", now));
  EXPECT_FALSE(limiter.take("b", now));
  limiter.prune(now + 1s);  // a is full again, b is not
  EXPECT_EQ(limiter.clients(), 1u);
  limiter.prune(now + 2s);
  EXPECT_EQ(limiter.clients(), 0u);

  PostRateLimiter off(0);
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(off.take("a", now));
  EXPECT_EQ(off.clients(), 0u);
}

}  // namespace
}  // namespace corvane::relay
