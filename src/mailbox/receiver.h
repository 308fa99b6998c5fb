#pragma once
// The one receiver: long-polls the relay for events addressed to this client, keeps
// the receive cursor, feeds the server clock and the two in-process consumers, and
// merges every other event into every mod's inbox.
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/run_flag.h"
#include "common/wait_group.h"
#include "discovery/monitored_mod.h"
#include "mailbox/inbox_delivery.h"
#include "mailbox/receive_cursor.h"
#include "mailbox/relay_client.h"

namespace corvane {

/// Consumers that run on the receiver's thread; they must not block it for long.
/// Empty hooks do nothing and consume nothing.
struct ReceiverHooks {
  /// The server's clock in Unix milliseconds (any value, 0 and negative included).
  std::function<void(int64_t serverNowMs)> updateServerTime;
  /// True when a waiting service call claimed the event ("service_response").
  std::function<bool(const json::Value& event)> handleServiceEvent;
  /// True for every session event ("audio_session_event").
  std::function<bool(const json::Value& event)> handleSessionEvent;
  /// Called on the inbox delivery thread once every event up to `cursor` is in every
  /// inbox (the main flow keeps it in "corvane_receive_cursor.json").
  InboxDelivery::MergedHook cursorMerged;
};

/// What the relay's receive endpoint answers.
struct ReceiveEnvelope {
  std::vector<std::string> Events;  ///< each event as compact raw JSON, in delivery order
  int64_t LastEventID = 0;
  int64_t ServerNow = 0;
  int64_t ServerNowMs = 0;
  /// Events left out of `Events` because they nest deeper than json::kMaxNestingDepth.
  size_t droppedTooDeep = 0;
};

/// Strict decoding: keys match ignoring case, unknown keys are ignored, missing or
/// null fields stay 0/empty, a value of the wrong type fails the whole body.
/// Events are taken one by one: one the process cannot read (a number beyond double
/// range, say) is kept as the relay sent it, and one nested too deep is left out
/// (counted in `droppedTooDeep`); neither keeps the others or the cursor back.
Result<ReceiveEnvelope> decodeReceiveEnvelope(std::string_view body);

/// The cursor the next poll sends, process-wide. It starts at the process start time
/// and id 0, or at a saved cursor resumed at start; both values only grow. It has a
/// mutex of its own, never held across anything else: a poll never waits for a merge.
ReceiveCursor receiveCursor();
/// Raises each part of the cursor to the given value when that is larger.
ReceiveCursor advanceReceiveCursor(int64_t serverNow, int64_t lastEventID);
/// Starts the cursor at a saved one (before the receiver runs), and lets tests start
/// each case from a known cursor.
void setReceiveCursor(ReceiveCursor cursor);

/// Handles one decoded answer: server clock, the in-process consumers (at once, on the
/// caller's thread), then hands the other events and the advanced cursor to `inboxes`
/// without waiting for their merge. Logs the events that were left out for their depth.
void deliverEnvelope(const ReceiveEnvelope& envelope, const ReceiverHooks& hooks, InboxDelivery& inboxes);

/// Runs until `running` is false (checked between polls), then marks itself done in
/// `group` (the caller has added 1 for it). A poll in flight is never cancelled. An
/// exception thrown while handling one answer is logged and the loop goes on after
/// the usual 5 s pause.
void fetchFromServerLoop(const std::vector<MonitoredMod>& mods, WaitGroup& group, const RelayClient& relay,
                         const ReceiverHooks& hooks, const RunFlag& running);

}  // namespace corvane
