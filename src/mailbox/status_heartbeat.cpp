#include "mailbox/status_heartbeat.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "common/clock.h"
#include "common/json.h"
#include "common/log.h"
#include "mailbox/inbox_readers.h"
#include "mailbox/mailbox_files.h"

namespace corvane {

namespace {

// Periods between looks at whether each watched folder is still the one its path names
// (and at unwatched ones, whether they can be watched now).
constexpr int kTicksBetweenFolderChecks = 10;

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

namespace {

// Builds one heartbeat and merges it into each mod marked in `to`; the snapshot is
// taken (and its lock released) before any inbox is touched.
void sendHeartbeatTo(const std::vector<MonitoredMod>& mods, const std::vector<bool>& to,
                     const BridgeStatusSource& source) {
  const LocalBridgeStatusSnapshot snapshot = source.snapshot ? source.snapshot() : LocalBridgeStatusSnapshot{};
  const int64_t statusID = nextBridgeStatusID(unixMillis());
  const InboxPayload payload =
      prepareInboxPayload(encodeBridgeStatusMessage(snapshot, source.instanceID, statusID, unixSeconds()));
  for (size_t i = 0; i < mods.size(); ++i) {
    if (to[i]) mergeIntoInbox(mods[i].DynamicDataPath, payload);
  }
}

// The readers of every mod's inbox, or none (every mod then gets every heartbeat).
std::optional<InboxReaderWatch> watchReaders(const std::vector<MonitoredMod>& mods) {
  std::vector<std::string> folders;
  for (const auto& mod : mods) folders.push_back(mod.DynamicDataPath);
  auto watch = InboxReaderWatch::open(folders);
  if (!watch) {
    logf("Sender: Status heartbeat goes to every mod each second: cannot watch for inbox readers: {}\n",
         watch.error().message);
    return std::nullopt;
  }
  if (!watch->firstWatchFailure().empty()) {
    logf("Sender: Status heartbeat goes each second to every mod whose folder cannot be watched for inbox "
         "readers: {}\n",
         watch->firstWatchFailure());
  }
  return std::optional<InboxReaderWatch>(std::move(*watch));
}

}  // namespace

void sendBridgeStatusHeartbeat(const std::vector<MonitoredMod>& mods, const BridgeStatusSource& source) {
  sendHeartbeatTo(mods, std::vector<bool>(mods.size(), true), source);
}

void broadcastBridgeStatusLoop(const std::vector<MonitoredMod>& mods, WaitGroup& group,
                               const BridgeStatusSource& source, const RunFlag& running,
                               const HeartbeatOptions& options) {
  using Clock = std::chrono::steady_clock;
  struct MarkDone {
    WaitGroup& group;
    ~MarkDone() { group.done(); }
  } markDone{group};

  std::optional<InboxReaderWatch> readers =
      options.idleAfter.count() > 0 ? watchReaders(mods) : std::optional<InboxReaderWatch>();
  // Every mod counts as reading at the start: the first heartbeats reach every inbox.
  std::vector<Clock::time_point> lastOpened(mods.size(), Clock::now());
  std::vector<bool> paused(mods.size(), false);

  const std::vector<bool> everyMod(mods.size(), true);
  sendHeartbeatTo(mods, everyMod, source);
  if (options.afterTick) options.afterTick(everyMod);
  const auto folderCheckPeriod = options.period * kTicksBetweenFolderChecks;
  auto nextTick = Clock::now() + options.period;
  auto nextFolderCheck = Clock::now() + folderCheckPeriod;
  // Every inbox is watched and paused: no tick would send anything, so the loop sleeps
  // until a reader opens one, the next folder check or the end of the run.
  bool allPaused = false;
  while (running.load()) {
    if (readers) {
      const auto wakeAt = allPaused ? nextFolderCheck : nextTick;
      const auto timeout =
          std::chrono::ceil<std::chrono::milliseconds>(std::max(wakeAt - Clock::now(), Clock::duration::zero()));
      if (readers->wait(timeout, running.endedFd())) {
        // A paused inbox gets a heartbeat at once: the reader that opened it finds a
        // fresh one at its next read.
        const auto now = Clock::now();
        std::vector<bool> resumed(mods.size(), false);
        bool anyResumed = false;
        for (size_t mod : readers->takeOpened()) {
          lastOpened[mod] = now;
          if (paused[mod]) {
            paused[mod] = false;
            resumed[mod] = anyResumed = true;
          }
        }
        if (anyResumed && running.load()) sendHeartbeatTo(mods, resumed, source);
        if (anyResumed && allPaused) {
          // The ticks start again one period after the heartbeat just sent.
          allPaused = false;
          nextTick = Clock::now() + options.period;
        }
      }
      if (!running.load()) break;
      if (allPaused) {
        if (Clock::now() < nextFolderCheck) continue;
        // A tick follows the check at once: a folder it could not watch again gets its
        // heartbeats from there on.
        allPaused = false;
        nextTick = Clock::now();
      }
      if (Clock::now() < nextTick) continue;
    } else if (!running.sleepFor(std::chrono::ceil<std::chrono::milliseconds>(
                   std::max(nextTick - Clock::now(), Clock::duration::zero())))) {
      break;
    }
    if (!running.load()) break;

    // Looking at every folder costs a stat each; a folder deleted or moved itself ends
    // its watch at once, so this is for one whose parent was moved away.
    if (readers && Clock::now() >= nextFolderCheck) {
      readers->refresh();
      nextFolderCheck = Clock::now() + folderCheckPeriod;
    }
    const auto now = Clock::now();
    std::vector<bool> to(mods.size(), true);
    bool any = false;
    for (size_t mod = 0; mod < mods.size(); ++mod) {
      if (readers && readers->watched(mod) && now - lastOpened[mod] >= options.idleAfter) to[mod] = false;
      paused[mod] = !to[mod];
      any = any || to[mod];
    }
    if (any) sendHeartbeatTo(mods, to, source);
    if (options.afterTick) options.afterTick(to);
    allPaused = readers && !any;
    // Like a ticker: a heartbeat held up past its tick is followed by one more at once,
    // not by a burst of the ticks it missed.
    nextTick += options.period;
    const auto after = Clock::now();
    if (nextTick + options.period < after) nextTick = after;
  }
}

}  // namespace corvane
