#include "mailbox/status_heartbeat.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/clock.h"
#include "common/json.h"
#include "mailbox/mailbox_files.h"

namespace corvane {

namespace {

constexpr auto kHeartbeatPeriod = std::chrono::seconds(1);

// The latest "bridge_status_id" handed out. Only heartbeat threads touch it; atomic so
// that tests sending from several threads stay well defined.
std::atomic<int64_t> bridgeStatusEventID{0};

}  // namespace

std::string encodeBridgeStatusMessage(const LocalBridgeStatusSnapshot& snapshot, const std::string& instanceID,
                                      int64_t bridgeStatusID, int64_t serverTimestamp) {
  json::Value message = json::Value::object();
  message["channel"] = kBridgeStatusChannel;
  message["available"] = true;
  message["instance_id"] = instanceID;
  message["bridge_status_id"] = bridgeStatusID;
  message["mode"] = snapshot.Mode;
  message["host_session_code"] = snapshot.HostSessionCode;
  message["host_mod_id"] = snapshot.HostModID;
  message["host_track_count"] = snapshot.HostTrackCount;
  message["host_connected_clients"] = snapshot.HostConnectedClients;
  message["joined_session_code"] = snapshot.JoinedSessionCode;
  message["joined_mod_id"] = snapshot.JoinedModID;
  message["joined_track_count"] = snapshot.JoinedTrackCount;
  message["last_error"] = snapshot.LastError;
  message["server_timestamp"] = serverTimestamp;
  return json::dump(json::Value::array({std::move(message)}));
}

int64_t nextBridgeStatusID(int64_t nowMillis) {
  int64_t last = bridgeStatusEventID.load();
  int64_t next = 0;
  do {
    next = std::max(nowMillis, last + 1);
  } while (!bridgeStatusEventID.compare_exchange_weak(last, next));
  return next;
}

void sendBridgeStatusHeartbeat(const std::vector<MonitoredMod>& mods, const BridgeStatusSource& source) {
  // The snapshot is taken (and its lock released) before any inbox is touched.
  const LocalBridgeStatusSnapshot snapshot = source.snapshot ? source.snapshot() : LocalBridgeStatusSnapshot{};
  const int64_t statusID = nextBridgeStatusID(unixMillis());
  const std::string text = encodeBridgeStatusMessage(snapshot, source.instanceID, statusID, unixSeconds());
  for (const auto& mod : mods) mergeIntoInbox(mod.DynamicDataPath, text);
}

void broadcastBridgeStatusLoop(const std::vector<MonitoredMod>& mods, WaitGroup& group,
                               const BridgeStatusSource& source, const std::atomic<bool>& running) {
  struct MarkDone {
    WaitGroup& group;
    ~MarkDone() { group.done(); }
  } markDone{group};

  sendBridgeStatusHeartbeat(mods, source);
  auto nextTick = std::chrono::steady_clock::now() + kHeartbeatPeriod;
  while (running.load()) {
    std::this_thread::sleep_until(nextTick);
    if (!running.load()) break;
    sendBridgeStatusHeartbeat(mods, source);
    // Like a ticker: a heartbeat held up past its tick is followed by one more at once,
    // not by a burst of the ticks it missed.
    nextTick += kHeartbeatPeriod;
    const auto now = std::chrono::steady_clock::now();
    if (nextTick + kHeartbeatPeriod < now) nextTick = now;
  }
}

}  // namespace corvane
