/*
 * Tracks, by client, the timers of polls waiting for events. A Registration adds its waiter for as
 * long as it lives and removes that same entry when it is destroyed. wake marks the chosen waiters
 * as woken and cancels their timers.
 */
#include "relay/poll_waiters.h"

namespace corvane::relay {

PollWaiters::Registration::Registration(PollWaiters& waiters, std::string_view client,
                                        boost::asio::steady_timer& timer)
    : waiters_(waiters), client_(client), waiter_{&timer} {
  waiters_.byClient_.emplace(client_, &waiter_);
}

PollWaiters::Registration::~Registration() {
  auto [first, last] = waiters_.byClient_.equal_range(client_);
  for (auto it = first; it != last; ++it) {
    // One client can have several polls waiting, so the entry is found by its waiter's address
    // rather than by client alone.
    if (it->second == &waiter_) {
      waiters_.byClient_.erase(it);
      return;
    }
  }
}

void PollWaiters::wake(const WakeList& list) {
  // cancel() only queues the waiters' completions, so the map stays intact meanwhile.
  auto wakeOne = [](Registration::Waiter* waiter) {
    waiter->woken = true;
    waiter->timer->cancel();
  };
  if (list.everyone) {
    for (auto& [client, waiter] : byClient_) wakeOne(waiter);
    return;
  }
  for (const auto& client : list.clients) {
    auto [first, last] = byClient_.equal_range(client);
    for (auto it = first; it != last; ++it) wakeOne(it->second);
  }
}

}  // namespace corvane::relay
