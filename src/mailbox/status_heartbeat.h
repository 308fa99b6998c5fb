#pragma once
// The once-a-second "corvane_status" heartbeat: every served mod learns from its inbox
// that Corvane runs, which run of it this is, and what the synced sessions are doing.
// It never goes to the relay. The session state comes through a snapshot function, so
// the mailbox needs nothing of the session manager itself.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/wait_group.h"
#include "discovery/monitored_mod.h"

namespace corvane {

inline constexpr const char* kBridgeStatusChannel = "corvane_status";

/// The session manager's state as the heartbeat reports it, taken in one piece.
struct LocalBridgeStatusSnapshot {
  std::string Mode;
  std::string HostSessionCode;
  std::string HostModID;
  int64_t HostTrackCount = 0;
  int64_t HostConnectedClients = 0;
  std::string JoinedSessionCode;
  std::string JoinedModID;
  int64_t JoinedTrackCount = 0;
  std::string LastError;
};

/// Where a heartbeat's parts come from.
struct BridgeStatusSource {
  std::string instanceID;                                ///< the runtime instance id
  std::function<LocalBridgeStatusSnapshot()> snapshot;  ///< empty: an empty snapshot
};

/// The message as merged into an inbox: a JSON array holding the one 14-key object,
/// compact, keys in sorted order.
std::string encodeBridgeStatusMessage(const LocalBridgeStatusSnapshot& snapshot, const std::string& instanceID,
                                      int64_t bridgeStatusID, int64_t serverTimestamp);

/// The next "bridge_status_id": the time in Unix milliseconds, but always above the
/// last one handed out, so a mod sees each heartbeat as newer than the one before.
int64_t nextBridgeStatusID(int64_t nowMillis);

/// Builds one heartbeat and merges the same text into every mod's inbox, in list order.
void sendBridgeStatusHeartbeat(const std::vector<MonitoredMod>& mods, const BridgeStatusSource& source);

/// Sends a heartbeat at once, then every second until `running` is false (checked at
/// each tick), then marks itself done in `group` (the caller has added 1 for it).
void broadcastBridgeStatusLoop(const std::vector<MonitoredMod>& mods, WaitGroup& group,
                               const BridgeStatusSource& source, const std::atomic<bool>& running);

}  // namespace corvane
