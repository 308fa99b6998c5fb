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

/// Serialises every inbox merge of every mod; also guards the receive cursor.
std::mutex& statusMutex();

/// Appends the messages of `newJsonPayload` (text of a JSON array) to the mod's inbox
/// after pruning what the mod has already processed. Thread-safe.
void mergeIntoInbox(const std::string& modDataPath, std::string_view newJsonPayload);

/// True when the raw message is still unread under the three counters.
bool shouldKeepInboxEvent(std::string_view eventData, int64_t lastProcessedTs, int64_t lastProcessedEventID,
                          int64_t lastProcessedAudioEventID);

/// First run of digits after the first occurrence of `key` (plain text search).
Result<int64_t> extractJsonValueLong(std::string_view json, std::string_view key);

/// Stamps "local_audio_event_id" and "server_timestamp" on a message object we built
/// and merges it into one mod's inbox.
void enqueueLocalAudioMessage(const std::string& modDataPath, json::Value message);

/// Strictly increasing, close to the wall clock in milliseconds; lock-free.
int64_t nextLocalAudioEventID();

/// "[...]" of compact raw elements; "[]" for none.
std::string marshalRawMessages(const std::vector<std::string>& messages);

/// Deletes "inbox.json", "inbox.state.json" and "outbox.json" of every mod, ignoring failures.
void cleanupInboxOutbox(const std::vector<MonitoredMod>& mods);

}  // namespace corvane
