#include "relay/poll_waiters.h"

namespace corvane::relay {

PollWaiters::Registration::Registration(PollWaiters& waiters, std::string_view client,
                                        boost::asio::steady_timer& timer)
    : waiters_(waiters), client_(client), timer_(timer) {
  waiters_.byClient_.emplace(client_, &timer_);
}

PollWaiters::Registration::~Registration() {
  auto [first, last] = waiters_.byClient_.equal_range(client_);
  for (auto it = first; it != last; ++it) {
    if (it->second == &timer_) {
      waiters_.byClient_.erase(it);
      return;
    }
  }
}

void PollWaiters::wake(const WakeList& list) {
  // cancel() only queues the waiters' completions, so the map stays intact meanwhile.
  if (list.everyone) {
    for (auto& [client, timer] : byClient_) timer->cancel();
    return;
  }
  for (const auto& client : list.clients) {
    auto [first, last] = byClient_.equal_range(client);
    for (auto it = first; it != last; ++it) it->second->cancel();
  }
}

}  // namespace corvane::relay
