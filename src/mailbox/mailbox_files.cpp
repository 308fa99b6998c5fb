#include "mailbox/mailbox_files.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>

#include "common/clock.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/dynamic_readers.h"
#include "mailbox/status_heartbeat.h"

namespace corvane {

namespace {

// The last local audio event id handed out; ids are Unix milliseconds, bumped past
// this when the clock has not moved on.
std::atomic<int64_t> localAudioEventCursor{0};

constexpr std::string_view kLastProcessedTsKey = "\"last_processed_ts\":";
constexpr std::string_view kLastProcessedEventIdKey = "\"last_processed_event_id\":";
constexpr std::string_view kLastProcessedAudioEventIdKey = "\"last_processed_audio_event_id\":";

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// The value found after `key`, and the error if the search or conversion failed.
// A digit run too long for 64 bits still yields the largest value, as callers use it.
struct ExtractedLong {
  int64_t value = 0;
  Status error;
};

ExtractedLong scanLongAfterKey(std::string_view text, std::string_view key) {
  size_t keyAt = text.find(key);
  if (keyAt == std::string_view::npos) return {0, Error{"key not found"}};
  std::string_view rest = text.substr(keyAt + key.size());
  size_t runStart = 0;
  while (runStart < rest.size() && !isAsciiDigit(rest[runStart])) ++runStart;
  if (runStart == rest.size()) return {0, Error{"number not found after key"}};
  size_t runEnd = runStart;
  while (runEnd < rest.size() && isAsciiDigit(rest[runEnd])) ++runEnd;
  std::string_view run = rest.substr(runStart, runEnd - runStart);

  int64_t value = 0;
  if (std::from_chars(run.data(), run.data() + run.size(), value, 10).ec == std::errc::result_out_of_range) {
    return {std::numeric_limits<int64_t>::max(), Error{"parsing \"" + std::string(run) + "\": value out of range"}};
  }
  return {value, std::nullopt};
}

// One message of an inbox being merged, and whether it is a status heartbeat.
struct InboxEntry {
  std::string text;
  bool status = false;
};

std::string lowerChannelOf(const json::Value& event) {
  std::string channel = getStringValue(event, "channel");
  for (char& c : channel) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return channel;
}

bool isStatusMessage(std::string_view eventData) {
  auto event = json::parse(eventData);
  return event && event->is_object() && lowerChannelOf(*event) == kBridgeStatusChannel;
}

// Whether the mod still has to read one message, and whether it is a heartbeat.
struct InboxEventFacts {
  bool unread = false;
  bool status = false;
};

InboxEventFacts inboxEventFacts(std::string_view eventData, int64_t lastProcessedTs, int64_t lastProcessedEventID,
                                int64_t lastProcessedAudioEventID) {
  auto event = json::parse(eventData);
  if (!event || !event->is_object()) return {};

  std::string channel = lowerChannelOf(*event);
  bool status = channel == kBridgeStatusChannel;
  if (channel == "audio_response" || channel == "audio_event") {
    return {getInt64Value(*event, "local_audio_event_id", 0) > lastProcessedAudioEventID, status};
  }
  int64_t bridgeEventID = getInt64Value(*event, "bridge_event_id", 0);
  if (bridgeEventID > 0) return {bridgeEventID > lastProcessedEventID, status};
  return {getInt64Value(*event, "server_timestamp", 0) > lastProcessedTs, status};
}

// Unread events of the current inbox, in order; nothing when the file is missing or
// not a JSON array (its content is then replaced).
std::vector<InboxEntry> keptInboxEvents(const std::string& inboxPath, int64_t lastProcessedTs,
                                        int64_t lastProcessedEventID, int64_t lastProcessedAudioEventID) {
  std::vector<InboxEntry> kept;
  auto inboxText = readFile(inboxPath);
  if (!inboxText) return kept;
  auto oldEvents = json::decodeRawArray(*inboxText);
  if (!oldEvents) return kept;
  for (auto& event : *oldEvents) {
    auto facts = inboxEventFacts(event, lastProcessedTs, lastProcessedEventID, lastProcessedAudioEventID);
    if (facts.unread) kept.push_back({std::move(event), facts.status});
  }
  return kept;
}

// Drops the oldest heartbeats beyond the newest `limit`; every other message stays.
void dropOldStatusMessages(std::vector<InboxEntry>& events, size_t limit) {
  size_t statuses = static_cast<size_t>(
      std::count_if(events.begin(), events.end(), [](const InboxEntry& entry) { return entry.status; }));
  if (statuses <= limit) return;
  size_t toDrop = statuses - limit;
  std::erase_if(events, [&toDrop](const InboxEntry& entry) {
    if (!entry.status || toDrop == 0) return false;
    --toDrop;
    return true;
  });
}

// Inboxes whose replacement failed, with the reason last logged; guarded by statusMutex.
std::map<std::string, std::string>& replaceFailuresLoggedLocked() {
  static std::map<std::string, std::string> failures;
  return failures;
}

}  // namespace

std::mutex& statusMutex() {
  static std::mutex mutex;
  return mutex;
}

Result<int64_t> extractJsonValueLong(std::string_view json, std::string_view key) {
  ExtractedLong extracted = scanLongAfterKey(json, key);
  if (extracted.error) return *extracted.error;
  return extracted.value;
}

int64_t readInboxCounter(std::string_view stateText, std::string_view key) {
  int64_t value = scanLongAfterKey(stateText, key).value;
  return value < 1 ? 0 : value;
}

bool shouldKeepInboxEvent(std::string_view eventData, int64_t lastProcessedTs, int64_t lastProcessedEventID,
                          int64_t lastProcessedAudioEventID) {
  return inboxEventFacts(eventData, lastProcessedTs, lastProcessedEventID, lastProcessedAudioEventID).unread;
}

void mergeIntoInbox(const std::string& modDataPath, std::string_view newJsonPayload) {
  // An empty folder would put the mailbox in the working directory.
  if (modDataPath.empty()) return;
  const std::string inboxPath = joinPath({modDataPath, kInboxFile});
  const std::string statePath = joinPath({modDataPath, kInboxStateFile});
  const std::string tempPath = joinPath({modDataPath, kInboxTempFile});

  // One lock for every mod: merges from the receiver, the heartbeat and local audio
  // never interleave, and the read-prune-append-replace cycle is atomic.
  std::lock_guard lock(statusMutex());

  int64_t lastProcessedTs = 0;
  int64_t lastProcessedEventID = 0;
  int64_t lastProcessedAudioEventID = 0;
  if (auto state = readFile(statePath)) {
    lastProcessedTs = readInboxCounter(*state, kLastProcessedTsKey);
    lastProcessedEventID = readInboxCounter(*state, kLastProcessedEventIdKey);
    lastProcessedAudioEventID = readInboxCounter(*state, kLastProcessedAudioEventIdKey);
  }

  std::vector<InboxEntry> entries =
      keptInboxEvents(inboxPath, lastProcessedTs, lastProcessedEventID, lastProcessedAudioEventID);
  // A payload that is not a JSON array adds nothing; the merge still prunes.
  if (auto newEvents = json::decodeRawArray(newJsonPayload)) {
    for (auto& event : *newEvents) {
      bool status = isStatusMessage(event);
      entries.push_back({std::move(event), status});
    }
  }
  dropOldStatusMessages(entries, kMaxUnreadStatusMessages);
  std::vector<std::string> events;
  events.reserve(entries.size());
  for (auto& entry : entries) events.push_back(std::move(entry.text));

  // The mod reads "inbox.json" without a lock: it must only ever see a whole file, so
  // the new content goes to a temporary file that is renamed over it.
  if (auto error = writeFile(tempPath, json::encodeRawArray(events), 0644)) {
    logf("Receiver: Failed to write temp inbox: {}\n", error->message);
    ::unlink(tempPath.c_str());
    return;
  }
  if (std::rename(tempPath.c_str(), inboxPath.c_str()) != 0) {
    const std::string reason = std::strerror(errno);
    ::unlink(tempPath.c_str());
    // Every merge (the heartbeat's each second) meets the same fault: one line until it changes.
    auto& logged = replaceFailuresLoggedLocked()[inboxPath];
    if (logged != reason) {
      logf("Receiver: Failed to replace inbox {}: {}\n", inboxPath, reason);
      logged = reason;
    }
    return;
  }
  replaceFailuresLoggedLocked().erase(inboxPath);
}

void enqueueLocalAudioMessage(const std::string& modDataPath, json::Value message) {
  if (modDataPath.empty() || !message.is_object()) return;
  message["local_audio_event_id"] = nextLocalAudioEventID();
  message["server_timestamp"] = unixSeconds();
  mergeIntoInbox(modDataPath, "[" + json::dump(message) + "]");
}

int64_t nextLocalAudioEventID() { return nextLocalAudioEventID(unixMillis()); }

int64_t nextLocalAudioEventID(int64_t nowMillis) {
  int64_t current = localAudioEventCursor.load();
  while (true) {
    int64_t candidate = current < nowMillis ? nowMillis : current + 1;
    // On failure `current` is reloaded with the value another thread stored.
    if (localAudioEventCursor.compare_exchange_weak(current, candidate)) return candidate;
  }
}

std::string marshalRawMessages(const std::vector<std::string>& messages) {
  if (messages.empty()) return "[]";
  std::vector<std::string> compact;
  compact.reserve(messages.size());
  for (const auto& message : messages) {
    auto element = json::compactRaw(message);
    if (!element) return "[]";
    compact.push_back(std::move(*element));
  }
  return json::encodeRawArray(compact);
}

void cleanupInboxOutbox(const std::vector<MonitoredMod>& mods) {
  for (const auto& mod : mods) {
    if (mod.DynamicDataPath.empty()) continue;
    for (std::string_view file : {kInboxFile, kInboxStateFile, kOutboxFile}) {
      ::unlink(joinPath({mod.DynamicDataPath, file}).c_str());
    }
  }
}

}  // namespace corvane
