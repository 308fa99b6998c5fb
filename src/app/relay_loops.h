#pragma once
// The relay loops the main flow starts and waits for: one outbox sender per mod, the
// status heartbeat and the receiver. Their threads are detached (the shutdown waits for them only with a
// bound, and one may sit in a long poll well after the main flow ends), so all they
// use lives in one shared object that every loop thread keeps alive.
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "common/run_flag.h"
#include "common/wait_group.h"
#include "discovery/monitored_mod.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/receiver.h"
#include "mailbox/relay_client.h"
#include "mailbox/status_heartbeat.h"

namespace corvane {

struct RelayLoops {
  /// `running` is the process-wide run flag (static storage: it outlives every thread).
  RelayLoops(std::vector<MonitoredMod> mods, std::string relayUrl, std::string clientToken,
             const RunFlag& running);

  const std::vector<MonitoredMod> mods;
  const RunFlag& running;
  RelayClient relay;  // its exchange observer is set while the sessions are wired, before any post
  OutboxHandlers handlers;
  ReceiverHooks receiverHooks;
  /// What the heartbeat tells the mods (the instance id and the session snapshot).
  BridgeStatusSource status;
  /// One slot per loop; each loop releases its own, also when its work threw.
  WaitGroup stopped;
};

/// Starts one outbox sender per mod, in list order, then the heartbeat (its first
/// message at once), then the receiver, each on its own detached thread holding
/// `loops`. Set the handlers, hooks and status source first: the threads read them
/// without a lock. A loop whose work throws is logged as one line ("Sender: Outbox
/// sender for mod <name> stopped: <error>", "Sender: Status heartbeat stopped:
/// <error>", "Receiver: Server receiver stopped: <error>") and releases its slot; the
/// other loops go on.
void startRelayLoops(const std::shared_ptr<RelayLoops>& loops);

}  // namespace corvane
