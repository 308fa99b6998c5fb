#pragma once
// A scriptable stand-in for the session manager and audio manager behind the control
// page: it keeps a mode, codes, a mute state and a last error, answers like the real
// ones (a code that does not normalise is refused), and records what was asked.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ui/ui_backend.h"

namespace corvane::testing {

struct FakeUiState {
  std::string mode;
  std::string configuredJoinCode;
  std::string hostSessionCode;
  std::string hostModID;
  int64_t hostTrackCount = 0;
  int64_t hostConnectedClients = 0;
  std::string joinedSessionCode;
  std::string joinedModID;
  int64_t joinedTrackCount = 0;
  bool audioMuted = false;
  std::string lastError;
  std::vector<std::string> installedMods;
  std::string relayClockEstimator;  ///< the relay clock's keys are left out while empty
  int64_t relayClockErrorMs = 0;

  // Script: what the next calls do.
  std::string hostCodeToCreate = "HOSTA-BCDEF";
  bool joinSucceeds = true;       ///< else the join leaves "session not found" as last error
  std::string resyncError;        ///< "Fix Audio" fails with this when not empty
  std::chrono::milliseconds actionDelay{0};  ///< joins and "Fix Audio" take this long
};

class FakeUiBackend {
 public:
  FakeUiBackend();
  ui::UiBackend backend();

  /// The snapshot's JSON text, keys in the page's order.
  std::string snapshotJson();
  FakeUiState state();
  /// Changes the state under the lock.
  template <typename Fn>
  void update(Fn&& change) {
    std::lock_guard lock(mu_);
    change(state_);
  }
  /// While held, joins and "Fix Audio" wait (after recording their call) for release.
  void hold(bool held);
  int shutdownRequests() const { return shutdownRequests_.load(); }
  /// "host", "client CODE", "resync", "mute true", "toggle", in call order.
  std::vector<std::string> calls();

 private:
  /// Waits out the scripted delay and any hold.
  void actionPause();

  std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  FakeUiState state_;
  std::vector<std::string> calls_;
  std::atomic<int> shutdownRequests_{0};
};

}  // namespace corvane::testing
