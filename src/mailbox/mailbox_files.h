#pragma once
// The mailbox a mod and Corvane share in the mod's dynamic data folder:
// "outbox.json" (mod → us), "inbox.json" (us → mod, replaced whole), and
// "inbox.state.json" (how far the mod has read).
#include <atomic>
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

/// Serialises every inbox merge of every mod; also guards the receive cursor.
std::mutex& statusMutex();

/// Appends the messages of `newJsonPayload` (text of a JSON array) to the mod's inbox
/// after pruning what the mod has already processed and all but the newest
/// kMaxUnreadStatusMessages heartbeats. Thread-safe. A failure to replace
/// "inbox.json" (a folder of that name, say) is logged once per inbox until it changes.
void mergeIntoInbox(const std::string& modDataPath, std::string_view newJsonPayload);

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
