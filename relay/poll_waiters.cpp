#include "relay/poll_waiters.h"

namespace corvane::relay {

PollWaiters::Registration::Registration(PollWaiters& waiters, std::string client, boost::asio::steady_timer& timer)
    : waiters_(waiters), client_(std::move(client)), timer_(timer) {
  waiters_.byClient_[client_].insert(&timer_);
  ++waiters_.count_;
}

PollWaiters::Registration::~Registration() {
  auto it = waiters_.byClient_.find(client_);
  if (it == waiters_.byClient_.end()) return;
  it->second.erase(&timer_);
  if (it->second.empty()) waiters_.byClient_.erase(it);
  --waiters_.count_;
}

void PollWaiters::wake(const WakeList& list) {
  // cancel() only queues the waiters' completions, so the sets stay intact meanwhile.
  if (list.everyone) {
    for (auto& [client, timers] : byClient_) {
      for (auto* timer : timers) timer->cancel();
    }
    return;
  }
  for (const auto& client : list.clients) {
    auto it = byClient_.find(client);
    if (it == byClient_.end()) continue;
    for (auto* timer : it->second) timer->cancel();
  }
}

}  // namespace corvane::relay
