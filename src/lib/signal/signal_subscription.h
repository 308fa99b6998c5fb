#pragma once
// A signal handler installed for as long as its owner lives.
#include <initializer_list>
#include <vector>

namespace corvane {

class SignalSubscription {
 public:
  /// Installs `handler` (which must be async-signal-safe) for each of `signals`;
  /// interrupted system calls are restarted.
  SignalSubscription(std::initializer_list<int> signals, void (*handler)(int));
  /// The signals have their default effect again.
  ~SignalSubscription();
  SignalSubscription(const SignalSubscription&) = delete;
  SignalSubscription& operator=(const SignalSubscription&) = delete;

 private:
  std::vector<int> signals_;
};

}  // namespace corvane
