#include "mailbox/receiver.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/log.h"
#include "mailbox/mailbox_files.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kStartDelay = 500ms;
constexpr auto kFailureBackoff = 5s;

// Set when the process starts: the first poll asks for what arrived since then
// (unless a saved cursor is resumed).
std::mutex cursorMutex;
ReceiveCursor cursor{unixSeconds(), 0};

bool consumedInProcess(const json::Value& event, const ReceiverHooks& hooks) {
  if (hooks.handleServiceEvent && hooks.handleServiceEvent(event)) return true;
  if (hooks.handleSessionEvent && hooks.handleSessionEvent(event)) return true;
  return false;
}

}  // namespace

Result<ReceiveEnvelope> decodeReceiveEnvelope(std::string_view body) {
  ReceiveEnvelope envelope;
  json::RecordReader reader(body);
  reader.rawArray("events", envelope.Events, &envelope.droppedTooDeep);
  reader.int64("last_event_id", envelope.LastEventID);
  reader.int64("server_now", envelope.ServerNow);
  reader.int64("server_now_ms", envelope.ServerNowMs);
  if (reader.error()) return *reader.error();
  return envelope;
}

ReceiveCursor receiveCursor() {
  std::lock_guard lock(cursorMutex);
  return cursor;
}

ReceiveCursor advanceReceiveCursor(int64_t serverNow, int64_t lastEventID) {
  std::lock_guard lock(cursorMutex);
  if (serverNow > cursor.lastServerPollTime) cursor.lastServerPollTime = serverNow;
  if (lastEventID > cursor.lastServerEventID) cursor.lastServerEventID = lastEventID;
  return cursor;
}

void setReceiveCursor(ReceiveCursor value) {
  std::lock_guard lock(cursorMutex);
  cursor = value;
}

void deliverEnvelope(const ReceiveEnvelope& envelope, const ReceiverHooks& hooks, InboxDelivery& inboxes) {
  if (envelope.droppedTooDeep > 0) {
    logf("Receiver: Dropped {} event(s) nested deeper than {} levels.\n", envelope.droppedTooDeep,
         json::kMaxNestingDepth);
  }
  if (hooks.updateServerTime) hooks.updateServerTime(envelope.ServerNowMs);
  // The inbox filter ages relayed events by the relay's own clock.
  if (envelope.ServerNow > 0) noteRelayClock(envelope.ServerNow);

  // The poll cursor moves whatever a consumer does (an event that throws is not
  // fetched again and again); the cursor kept across a restart only moves once the
  // inbox delivery has merged what came before it.
  std::vector<std::string> kept;
  auto handOver = [&] {
    inboxes.handOver(std::move(kept), advanceReceiveCursor(envelope.ServerNow, envelope.LastEventID));
  };
  try {
    for (const auto& raw : envelope.Events) {
      auto event = json::parse(raw);
      if (event && event->is_object() && consumedInProcess(*event, hooks)) continue;
      kept.push_back(raw);  // as the server sent it; values that are not objects too
    }
  } catch (...) {
    handOver();
    throw;
  }
  handOver();
}

namespace {

enum class PollOutcome { again, backOff, stop };

// One poll and the delivery of its answer.
PollOutcome pollOnce(InboxDelivery& inboxes, const RelayClient& relay, const ReceiverHooks& hooks,
                     const RunFlag& running) {
  const ReceiveCursor from = receiveCursor();
  HttpResult result = relay.pollEvents(from.lastServerPollTime, from.lastServerEventID);
  if (!result.hasResponse()) {
    if (!running.load()) return PollOutcome::stop;
    if (result.timedOut()) return PollOutcome::again;  // the long poll simply ran out: ask again at once
    logf("Receiver: HTTP Error: {}\n", result.failure().message);
    return PollOutcome::backOff;
  }
  // Any status: a body that decodes is used; a body cut short is used as far as it came.
  auto envelope = decodeReceiveEnvelope(result.response().body);
  if (!envelope) {
    logf("Receiver: CRITICAL: Failed to parse response: {}\n", envelope.error().message);
    return PollOutcome::backOff;
  }
  deliverEnvelope(*envelope, hooks, inboxes);
  return PollOutcome::again;
}

}  // namespace

void fetchFromServerLoop(const std::vector<MonitoredMod>& mods, WaitGroup& group, const RelayClient& relay,
                         const ReceiverHooks& hooks, const RunFlag& running) {
  // Declared first, so it merges what was handed over (and stops) before `group` is told.
  struct MarkDone {
    WaitGroup& group;
    ~MarkDone() { group.done(); }
  } markDone{group};
  InboxDelivery inboxes(mods, hooks.cursorMerged);
  running.sleepFor(kStartDelay);
  while (running.load()) {
    PollOutcome outcome = PollOutcome::backOff;
    // Whatever one answer does to a consumer or a merge, the receiver keeps polling:
    // without it no service call is ever answered again.
    try {
      outcome = pollOnce(inboxes, relay, hooks, running);
    } catch (const std::exception& error) {
      logf("Receiver: Unexpected error: {}\n", error.what());
    } catch (...) {
      logf("Receiver: Unexpected error: {}\n", "unknown exception");
    }
    if (outcome == PollOutcome::stop) break;
    if (outcome == PollOutcome::backOff) running.sleepFor(kFailureBackoff);
  }
}

}  // namespace corvane
