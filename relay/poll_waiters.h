#pragma once
// Held polls waiting for events, by client. A waiter is a suspended coroutine on a timer
// set to its hold deadline; waking it cancels the timer so it re-reads the store at once.
#include <boost/asio/steady_timer.hpp>

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "relay/send_request.h"

namespace corvane::relay {

class PollWaiters {
 public:
  /// Keeps `timer` registered under `client` for as long as it lives.
  class Registration {
   public:
    Registration(PollWaiters& waiters, std::string client, boost::asio::steady_timer& timer);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    PollWaiters& waiters_;
    std::string client_;
    boost::asio::steady_timer& timer_;
  };

  /// Wakes the polls of every client on the list (all of them for a broadcast).
  void wake(const WakeList& list);
  size_t count() const { return count_; }

 private:
  std::unordered_map<std::string, std::unordered_set<boost::asio::steady_timer*>> byClient_;
  size_t count_ = 0;
};

}  // namespace corvane::relay
