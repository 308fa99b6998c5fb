#pragma once
// The once-a-second "corvane_status" heartbeat: every served mod learns from its inbox
// that Corvane runs, which run of it this is, and what the synced sessions are doing.
// It never goes to the relay. An inbox that nobody opens gets none until a reader
// opens it again. The session state comes through a snapshot function, so
// the mailbox needs nothing of the session manager itself.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/run_flag.h"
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

/// How long an inbox may go unopened before its heartbeats pause. As long as the
/// unread heartbeats an inbox keeps (kMaxUnreadStatusMessages, one a second): a mod
/// that reads at least that often never finds a pause, and one that stopped reading
/// (the game closed, or paused in its menus) costs no writes after that.
inline constexpr std::chrono::milliseconds kInboxIdleAfter{10000};

struct HeartbeatOptions {
  std::chrono::milliseconds period{1000};
  /// A mod whose inbox nobody opened for this long gets no heartbeat until it is opened
  /// again; zero: every mod on every tick.
  std::chrono::milliseconds idleAfter = kInboxIdleAfter;
  /// Called on the heartbeat thread after the first heartbeat and after each tick, with
  /// the mods that got one (tests and benchmarks follow the loop through it).
  std::function<void(const std::vector<bool>& sent)> afterTick;
};

/// Builds one heartbeat and merges the same text into every mod's inbox, in list order.
void sendBridgeStatusHeartbeat(const std::vector<MonitoredMod>& mods, const BridgeStatusSource& source);

/// Sends a heartbeat to every mod at once, then on every tick to each mod whose inbox
/// was opened by a reader within `idleAfter` (inbox_readers.h); a mod left out gets
/// one as soon as its inbox is opened again, so its next read finds a fresh one. Its
/// inbox meanwhile keeps the heartbeats last written. Without inotify (or for a folder
/// that cannot be watched) every mod gets every heartbeat, with one log line. While
/// every inbox is paused there are no ticks: the loop wakes for a reader, a look at the
/// folders every ten periods, or the end of the run. Stops as soon as `running` goes
/// false, then marks itself done in `group` (the caller has added 1 for it).
void broadcastBridgeStatusLoop(const std::vector<MonitoredMod>& mods, WaitGroup& group,
                               const BridgeStatusSource& source, const RunFlag& running,
                               const HeartbeatOptions& options = {});

}  // namespace corvane
