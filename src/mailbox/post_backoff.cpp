#include "mailbox/post_backoff.h"

#include <algorithm>
#include <utility>

namespace corvane {

PostBackoff::PostBackoff(BackoffPolicy policy) : policy_(std::move(policy)), random_(std::random_device{}()) {}

std::chrono::steady_clock::time_point PostBackoff::now() const {
  return policy_.now ? policy_.now() : std::chrono::steady_clock::now();
}

bool PostBackoff::mayPost() const { return !policy_.enabled || !notBefore_ || now() >= *notBefore_; }

void PostBackoff::succeeded() {
  failures_ = 0;
  notBefore_.reset();
}

void PostBackoff::failed(std::optional<std::chrono::milliseconds> asked) {
  using std::chrono::milliseconds;
  ++failures_;
  if (!policy_.enabled) return;
  // The doubled wait, never past the cap (the shift stops long before it overflows).
  milliseconds doubled = policy_.cap;
  if (failures_ <= 20) doubled = std::min(policy_.cap, policy_.first * (int64_t{1} << (failures_ - 1)));
  // Half of it fixed, half random: never much shorter than due, never in step with
  // other clients that failed at the same moment.
  std::uniform_int_distribution<int64_t> spread(0, doubled.count() / 2);
  milliseconds wait = doubled - milliseconds(doubled.count() / 2) + milliseconds(spread(random_));
  if (asked) wait = std::max(wait, std::min(*asked, policy_.longestAsked));
  lastWait_ = wait;
  notBefore_ = now() + wait;
}

}  // namespace corvane
