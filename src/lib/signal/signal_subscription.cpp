#include "lib/signal/signal_subscription.h"

#include <signal.h>

namespace corvane {

SignalSubscription::SignalSubscription(std::initializer_list<int> signals, void (*handler)(int))
    : signals_(signals) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : signals_) ::sigaction(sig, &action, nullptr);
}

SignalSubscription::~SignalSubscription() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  sigemptyset(&defaults.sa_mask);
  for (int sig : signals_) ::sigaction(sig, &defaults, nullptr);
}

}  // namespace corvane
