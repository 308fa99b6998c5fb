#pragma once
// Held polls waiting for events, by client. A waiter is a suspended coroutine on a timer
// set to its hold deadline; waking it cancels the timer so it re-reads the store at once.
#include <boost/asio/steady_timer.hpp>

#include <string_view>
#include <unordered_map>

#include "relay/send_request.h"

namespace corvane::relay {

class PollWaiters {
 public:
  /// Keeps `timer` registered under `client` for as long as it lives. `client` must
  /// outlive the registration (it is the poll's own request field).
  class Registration {
   public:
    Registration(PollWaiters& waiters, std::string_view client, boost::asio::steady_timer& timer);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    PollWaiters& waiters_;
    std::string_view client_;
    boost::asio::steady_timer& timer_;
  };

  /// Wakes the polls of every client on the list (all of them for a broadcast).
  void wake(const WakeList& list);
  size_t count() const { return byClient_.size(); }

 private:
  // One small node per held poll: thousands of them are the normal case.
  std::unordered_multimap<std::string_view, boost::asio::steady_timer*> byClient_;
};

}  // namespace corvane::relay
