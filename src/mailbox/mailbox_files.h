#pragma once
// The mailbox a mod and Corvane share in the mod's dynamic data folder:
// "outbox.json" (mod → us), "inbox.json" (us → mod, replaced whole), and
// "inbox.state.json" (how far the mod has read).
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "discovery/monitored_mod.h"

namespace corvane {

inline constexpr std::string_view kInboxFile = "inbox.json";
inline constexpr std::string_view kInboxTempFile = "inbox.json.tmp";
inline constexpr std::string_view kInboxStateFile = "inbox.state.json";
inline constexpr std::string_view kOutboxFile = "outbox.json";

/// Unread "corvane_status" heartbeats an inbox keeps, the newest ones: a mod that reads
/// at least every ten seconds still sees each of them. A mod that reads nothing (the
/// game is closed while Corvane runs from login) would otherwise find one more every
/// second for as long as Corvane runs, and every merge would read and write them all
/// again (after an hour, 25 ms of CPU per mod each second).
inline constexpr size_t kMaxUnreadStatusMessages = 10;

/// What an inbox keeps unread at most, for a mod that reads nothing (the game is closed
/// while Corvane runs from login). Beyond it the oldest unread messages go.
struct InboxBounds {
  /// Relayed events this much older than the relay's clock (and our own audio messages
  /// this much older than ours): the relay has dropped them too, so a mod that starts
  /// later would not have got them from a fresh start of Corvane either.
  std::chrono::seconds maxAge;
  /// Twice everything a default corvane-relay keeps at once (10 000 events, all
  /// clients together): no real backlog comes near it, and a mod's Lua still parses
  /// such an inbox in a frame or two.
  size_t maxMessages;
  /// Half of what Corvane reads back of a mailbox file (kMailboxReadCap, 16 MiB), so
  /// the next merge can always read the inbox it wrote; the relay's largest poll
  /// answer (8 MiB) still fits whole.
  size_t maxBytes;
};
inline constexpr InboxBounds kDefaultInboxBounds{std::chrono::seconds(600), 20000, 8 * 1024 * 1024};
/// The bounds in force (kDefaultInboxBounds unless a test set others).
InboxBounds inboxBounds();
void setInboxBoundsForTesting(InboxBounds bounds);

/// The relay's clock (Unix seconds) as its latest answer gave it; relayed events are
/// aged by it, so a machine whose clock is off does not drop fresh events.
void noteRelayClock(int64_t serverNow);
/// Forgets the relay's clock (tests): relayed events are then not aged at all.
void forgetRelayClockForTesting();

/// Serialises every inbox merge of every mod.
std::mutex& statusMutex();

/// What a message is to the inbox filter.
enum class InboxKind { notObject, status, localAudio, other };

/// One message of an inbox with what the filter and the bounds need, read once when the
/// message enters the inbox (or when an inbox written elsewhere is read).
struct InboxEntry {
  std::string text;
  InboxKind kind = InboxKind::notObject;
  int64_t bridgeEventID = 0;
  int64_t serverTimestamp = 0;
  int64_t localAudioEventID = 0;
};

/// The messages of a payload (text of a JSON array), read once for merging into many
/// inboxes: none when it is not a JSON array.
struct InboxPayload {
  std::vector<InboxEntry> entries;
};
InboxPayload prepareInboxPayload(std::string_view newJsonPayload);

/// Appends the messages of `newJsonPayload` (text of a JSON array) to the mod's inbox
/// after pruning what the mod has already processed, all but the newest
/// kMaxUnreadStatusMessages heartbeats and what lies beyond inboxBounds(). A relayed
/// event (positive "bridge_event_id") the inbox already holds, or the mod has already
/// processed, is not appended again: after a restart the receiver fetches again what
/// the last run had fetched but not yet marked as merged. Dropping for the bounds is
/// logged once per inbox until the mod reads it again. Thread-safe. A failure to
/// replace "inbox.json" (a folder of that name, say) is logged once per inbox until it
/// changes.
///
/// The inbox a merge writes is remembered with the facts the filter needs, and so are
/// the counters of "inbox.state.json": the next merge looks at both files' stat identity
/// (device, inode, size, modification and change times) and reads a file again only
/// when it is no longer the one remembered. So a merge never opens "inbox.json" unless
/// someone else replaced or rewrote it, and its opens never look like a reader's
/// (see inbox_readers.h). A state file modified less than a couple of seconds before it
/// was read is read again at the next merge: a rewrite within the file system's
/// timestamp granularity could keep its identity.
void mergeIntoInbox(const std::string& modDataPath, std::string_view newJsonPayload);
/// The same with a payload read beforehand (one heartbeat or one answer for every mod).
void mergeIntoInbox(const std::string& modDataPath, const InboxPayload& payload);

/// True when the raw message is still unread under the three counters.
bool shouldKeepInboxEvent(std::string_view eventData, int64_t lastProcessedTs, int64_t lastProcessedEventID,
                          int64_t lastProcessedAudioEventID);

/// First run of digits after the first occurrence of `key` (plain text search).
/// Errors: "key not found", "number not found after key", and a range error for a run
/// too long for 64 bits (whose value, per readInboxCounter, is 9223372036854775807).
Result<int64_t> extractJsonValueLong(std::string_view json, std::string_view key);

/// One counter of the "inbox.state.json" text, `key` being e.g. "\"last_processed_ts\":":
/// extractJsonValueLong's value (9223372036854775807 on a range error), 0 when that is
/// below 1 or the search failed.
int64_t readInboxCounter(std::string_view stateText, std::string_view key);

/// Stamps "local_audio_event_id" and "server_timestamp" on a message object we built
/// and merges it into one mod's inbox.
void enqueueLocalAudioMessage(const std::string& modDataPath, json::Value message);

/// Strictly increasing, close to the wall clock in milliseconds; lock-free.
int64_t nextLocalAudioEventID();
/// The same for a given clock reading: `nowMillis`, or one past the last id handed out
/// when that is not below it.
int64_t nextLocalAudioEventID(int64_t nowMillis);

/// "[...]" of compact raw elements; "[]" for none.
std::string marshalRawMessages(const std::vector<std::string>& messages);

/// Deletes "inbox.json", "inbox.state.json" and "outbox.json" of every mod, ignoring failures.
void cleanupInboxOutbox(const std::vector<MonitoredMod>& mods);

}  // namespace corvane
