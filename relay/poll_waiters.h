#pragma once
// Held polls waiting for events, by client. A waiter is a suspended coroutine on a timer
// set to its hold deadline; waking it cancels the timer so it re-reads the store at once.
// A poll registers before it reads the store: a wake that comes while the read is in
// flight (a shared store answers later) is remembered instead of lost.
#include <boost/asio/steady_timer.hpp>

#include <string_view>
#include <unordered_map>

#include "relay/event_store.h"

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

    /// True once a wake came for this poll since it registered.
    bool woken() const { return waiter_.woken; }

   private:
    friend class PollWaiters;
    struct Waiter {
      boost::asio::steady_timer* timer;
      bool woken = false;
    };
    PollWaiters& waiters_;
    std::string_view client_;
    Waiter waiter_;
  };

  /// Wakes the polls of every client on the list (all of them for a broadcast).
  void wake(const WakeList& list);
  size_t count() const { return byClient_.size(); }

 private:
  // One small node per held poll: thousands of them are the normal case.
  std::unordered_multimap<std::string_view, Registration::Waiter*> byClient_;
};

}  // namespace corvane::relay
