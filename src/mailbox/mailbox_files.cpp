#include "mailbox/mailbox_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <optional>
#include <unordered_set>

#include "common/clock.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/dynamic_readers.h"
#include "mailbox/inbox_readers.h"
#include "mailbox/inbox_replace.h"
#include "mailbox/outbox_file.h"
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

std::string lowerChannelOf(const json::Value& event) {
  std::string channel = getStringValue(event, "channel");
  for (char& c : channel) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return channel;
}

// How far the mod has read, from "inbox.state.json".
struct InboxCounters {
  int64_t lastProcessedTs = 0;
  int64_t lastProcessedEventID = 0;
  int64_t lastProcessedAudioEventID = 0;
  bool operator==(const InboxCounters&) const = default;
};

InboxEntry describeInboxEntry(std::string text) {
  InboxEntry entry;
  auto event = json::parse(text);
  entry.text = std::move(text);
  if (!event || !event->is_object()) return entry;
  const std::string channel = lowerChannelOf(*event);
  entry.kind = channel == kBridgeStatusChannel                             ? InboxKind::status
               : channel == "audio_response" || channel == "audio_event" ? InboxKind::localAudio
                                                                           : InboxKind::other;
  entry.bridgeEventID = getInt64Value(*event, "bridge_event_id", 0);
  entry.serverTimestamp = getInt64Value(*event, "server_timestamp", 0);
  entry.localAudioEventID = getInt64Value(*event, "local_audio_event_id", 0);
  return entry;
}

bool unreadUnder(const InboxEntry& entry, const InboxCounters& counters) {
  switch (entry.kind) {
    case InboxKind::notObject:
      return false;
    case InboxKind::localAudio:
      return entry.localAudioEventID > counters.lastProcessedAudioEventID;
    case InboxKind::status:
    case InboxKind::other:
      break;
  }
  if (entry.bridgeEventID > 0) return entry.bridgeEventID > counters.lastProcessedEventID;
  return entry.serverTimestamp > counters.lastProcessedTs;
}

// The relay's clock as last seen: its "server_now" less our own clock then.
std::atomic<bool> relayClockKnown{false};
std::atomic<int64_t> relayClockOffset{0};

std::mutex boundsMutex;  // a leaf
InboxBounds boundsInForce = kDefaultInboxBounds;

// Older than the bounds allow: relayed events by the relay's clock (not aged while it
// is unknown), our own audio messages by ours. Heartbeats have their own cap, and a
// message with only a timestamp may come from either clock: neither is aged.
bool tooOld(const InboxEntry& entry, const InboxBounds& bounds, int64_t localNow) {
  if (entry.kind == InboxKind::notObject || entry.serverTimestamp <= 0) return false;
  int64_t now = localNow;
  if (entry.bridgeEventID > 0) {
    if (!relayClockKnown.load()) return false;
    now += relayClockOffset.load();
  } else if (entry.kind != InboxKind::localAudio) {
    return false;
  }
  return entry.serverTimestamp < now - bounds.maxAge.count();
}

// Drops the oldest heartbeats beyond the newest `limit`; every other message stays.
void dropOldStatusMessages(std::vector<InboxEntry>& events, size_t limit) {
  size_t statuses = static_cast<size_t>(std::count_if(
      events.begin(), events.end(), [](const InboxEntry& entry) { return entry.kind == InboxKind::status; }));
  if (statuses <= limit) return;
  size_t toDrop = statuses - limit;
  std::erase_if(events, [&toDrop](const InboxEntry& entry) {
    if (entry.kind != InboxKind::status || toDrop == 0) return false;
    --toDrop;
    return true;
  });
}

// Bytes of the inbox as written: the brackets and a comma between messages.
size_t writtenSize(const std::vector<InboxEntry>& entries) {
  size_t bytes = 2;
  for (const auto& entry : entries) bytes += entry.text.size();
  return bytes + (entries.empty() ? 0 : entries.size() - 1);
}

// Drops the oldest messages until the inbox keeps at most the bounds' count and bytes;
// returns how many went.
size_t dropBeyondBounds(std::vector<InboxEntry>& events, const InboxBounds& bounds) {
  size_t bytes = writtenSize(events);
  size_t drop = 0;
  while (drop < events.size() && (events.size() - drop > bounds.maxMessages || bytes > bounds.maxBytes)) {
    bytes -= events[drop].text.size() + (events.size() - drop > 1 ? 1 : 0);
    ++drop;
  }
  events.erase(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(drop));
  return drop;
}

// A file modified this close to the moment it was read could be rewritten again
// within the file system's timestamp granularity without its identity changing: its
// content is not trusted beyond this merge.
constexpr int64_t kSettledNanos = 2'000'000'000;

// What the last merge wrote to one inbox and read of its state file. Guarded by
// statusMutex.
struct RememberedInbox {
  std::optional<FileIdentity> written;  // "inbox.json" as the last merge left it
  std::vector<InboxEntry> entries;
  std::optional<FileIdentity> stateRead;  // "inbox.state.json" when `counters` were read
  InboxCounters counters;
  // Set when the bounds dropped messages; cleared once the mod reads again.
  std::optional<InboxCounters> dropLoggedAt;
};

std::map<std::string, RememberedInbox>& rememberedInboxesLocked() {
  static std::map<std::string, RememberedInbox> inboxes;
  return inboxes;
}

// The messages of the inbox file as it is now: the remembered ones while the file is
// still the one the last merge wrote, else read and described anew (nothing when it is
// missing, not a regular file or not a JSON array: its content is then replaced).
std::vector<InboxEntry> currentInboxEntries(const std::string& modDataPath, const std::string& inboxPath,
                                            const std::optional<FileIdentity>& identity,
                                            RememberedInbox& remembered) {
  std::vector<InboxEntry> entries;
  if (!identity || !S_ISREG(identity->mode)) return entries;
  if (remembered.written && *remembered.written == *identity) return std::move(remembered.entries);
  // Someone else changed it: this one open is ours, not a reader's.
  expectOwnInboxOpen(modDataPath);
  MailboxReadProblem problem = MailboxReadProblem::None;
  auto inboxText = readMailboxFile(inboxPath, &problem);
  if (!inboxText && (problem == MailboxReadProblem::Missing || problem == MailboxReadProblem::Failed)) {
    ownInboxOpenNotMade(modDataPath);
  }
  if (!inboxText) return entries;
  auto events = json::decodeRawArray(*inboxText);
  if (!events) return entries;
  entries.reserve(events->size());
  for (auto& event : *events) entries.push_back(describeInboxEntry(std::move(event)));
  return entries;
}

// The counters of "inbox.state.json": the remembered ones while the file is the one
// they were read from.
InboxCounters currentCounters(const std::string& statePath, RememberedInbox& remembered) {
  const auto identity = identityOf(statePath);
  if (!identity) {
    remembered.stateRead.reset();
    return {};
  }
  if (remembered.stateRead && *remembered.stateRead == *identity) return remembered.counters;
  const int64_t readAt = unixMillis() * 1'000'000;
  InboxCounters counters;
  if (auto state = readMailboxFile(statePath)) {
    counters.lastProcessedTs = readInboxCounter(*state, kLastProcessedTsKey);
    counters.lastProcessedEventID = readInboxCounter(*state, kLastProcessedEventIdKey);
    counters.lastProcessedAudioEventID = readInboxCounter(*state, kLastProcessedAudioEventIdKey);
  }
  const bool settled = std::max(identity->modifiedNanos, identity->changedNanos) < readAt - kSettledNanos;
  remembered.stateRead = settled ? identity : std::nullopt;
  remembered.counters = counters;
  return counters;
}

std::string encodeEntries(const std::vector<InboxEntry>& entries) {
  std::string text;
  text.reserve(writtenSize(entries));
  text += '[';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) text += ',';
    text += entries[i].text;
  }
  text += ']';
  return text;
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
  return unreadUnder(describeInboxEntry(std::string(eventData)),
                     InboxCounters{lastProcessedTs, lastProcessedEventID, lastProcessedAudioEventID});
}

InboxBounds inboxBounds() {
  std::lock_guard lock(boundsMutex);
  return boundsInForce;
}

void setInboxBoundsForTesting(InboxBounds bounds) {
  std::lock_guard lock(boundsMutex);
  boundsInForce = bounds;
}

void noteRelayClock(int64_t serverNow) {
  relayClockOffset.store(serverNow - unixSeconds());
  relayClockKnown.store(true);
}

void forgetRelayClockForTesting() { relayClockKnown.store(false); }

InboxPayload prepareInboxPayload(std::string_view newJsonPayload) {
  InboxPayload payload;
  // A payload that is not a JSON array adds nothing; the merge still prunes.
  if (auto events = json::decodeRawArray(newJsonPayload)) {
    payload.entries.reserve(events->size());
    for (auto& event : *events) payload.entries.push_back(describeInboxEntry(std::move(event)));
  }
  return payload;
}

void mergeIntoInbox(const std::string& modDataPath, std::string_view newJsonPayload) {
  if (modDataPath.empty()) return;
  mergeIntoInbox(modDataPath, prepareInboxPayload(newJsonPayload));
}

void mergeIntoInbox(const std::string& modDataPath, const InboxPayload& payload) {
  // An empty folder would put the mailbox in the working directory.
  if (modDataPath.empty()) return;
  const std::string inboxPath = joinPath({modDataPath, kInboxFile});
  const std::string statePath = joinPath({modDataPath, kInboxStateFile});
  const std::string tempPath = joinPath({modDataPath, kInboxTempFile});

  // One lock for every mod: merges from the receiver, the heartbeat and local audio
  // never interleave, and the read-prune-append-replace cycle is atomic.
  std::lock_guard lock(statusMutex());
  const InboxBounds bounds = inboxBounds();
  const int64_t now = unixSeconds();

  RememberedInbox& remembered = rememberedInboxesLocked()[inboxPath];
  const InboxCounters counters = currentCounters(statePath, remembered);
  const std::optional<FileIdentity> inboxIdentity = identityOf(inboxPath);
  std::vector<InboxEntry> current = currentInboxEntries(modDataPath, inboxPath, inboxIdentity, remembered);
  remembered.written.reset();  // from here on the entries are this merge's

  std::vector<InboxEntry> entries;
  entries.reserve(current.size());
  size_t dropped = 0;
  std::unordered_set<int64_t> heldEventIDs;
  for (auto& entry : current) {
    if (!unreadUnder(entry, counters)) continue;
    if (tooOld(entry, bounds, now)) {
      ++dropped;
      continue;
    }
    if (entry.bridgeEventID > 0) heldEventIDs.insert(entry.bridgeEventID);
    entries.push_back(std::move(entry));
  }
  for (const InboxEntry& entry : payload.entries) {
    if (tooOld(entry, bounds, now)) {
      ++dropped;
      continue;
    }
    // A relayed event already held or already processed came again (fetched again
    // after a restart): the mod must see it once.
    if (entry.bridgeEventID > 0 &&
        (entry.bridgeEventID <= counters.lastProcessedEventID || !heldEventIDs.insert(entry.bridgeEventID).second)) {
      continue;
    }
    entries.push_back(entry);
  }
  dropOldStatusMessages(entries, kMaxUnreadStatusMessages);
  dropped += dropBeyondBounds(entries, bounds);

  // One line per inbox for as long as nobody reads it, not one per message dropped.
  if (remembered.dropLoggedAt && !(*remembered.dropLoggedAt == counters)) remembered.dropLoggedAt.reset();
  if (dropped > 0 && !remembered.dropLoggedAt) {
    logf("Receiver: Dropped {} unread message(s) from {}: older than {} s, or beyond {} messages or {} bytes "
         "(no further line until the mod reads its inbox).\n",
         dropped, inboxPath, bounds.maxAge.count(), bounds.maxMessages, bounds.maxBytes);
    remembered.dropLoggedAt = counters;
  }

  // The mod reads "inbox.json" without a lock: it must only ever see a whole file, so
  // the new content goes to a temporary file that is swapped in (inbox_replace.h).
  const std::string text = encodeEntries(entries);
  InboxReplacement replaced =
      replaceInboxFile(tempPath, inboxPath, text, inboxIdentity && S_ISREG(inboxIdentity->mode));
  if (replaced.failure == InboxReplacement::Failure::write) {
    logf("Receiver: Failed to write temp inbox: {}\n", replaced.reason);
    return;
  }
  if (replaced.failure == InboxReplacement::Failure::replace) {
    // Every merge (the heartbeat's each second) meets the same fault: one line until it changes.
    auto& logged = replaceFailuresLoggedLocked()[inboxPath];
    if (logged != replaced.reason) {
      logf("Receiver: Failed to replace inbox {}: {}\n", inboxPath, replaced.reason);
      logged = replaced.reason;
    }
    return;
  }
  replaceFailuresLoggedLocked().erase(inboxPath);
  remembered.written = replaced.written;
  remembered.entries = std::move(entries);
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
