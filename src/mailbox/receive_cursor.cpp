/*
 * Stores the receive cursor as a JSON object with four keys and reads it back, deciding whether it
 * may be resumed. Saving writes the cursor, the relay URL and the save time as one atomic
 * replacement of the file. Loading checks the file's size, shape, field types, signs, relay and
 * age, in that order. The first check that fails sets the problem and returns with no cursor.
 */
#include "mailbox/receive_cursor.h"

#include <cstdlib>

#include "common/json.h"
#include "common/paths.h"
#include "mailbox/outbox_file.h"

namespace corvane {

namespace {

// Save and load share these key names, so renaming one makes every existing file Unreadable.
constexpr std::string_view kSinceKey = "since";
constexpr std::string_view kSinceIdKey = "since_id";
constexpr std::string_view kRelayUrlKey = "relay_url";
constexpr std::string_view kSavedAtKey = "saved_at";
// The file holds four short values; anything larger is not ours.
constexpr size_t kCursorFileCap = 64 * 1024;

}  // namespace

Status saveReceiveCursor(const std::string& path, const ReceiveCursor& cursor, std::string_view relayUrl,
                         int64_t savedAt) {
  json::Value record = json::Value::object();
  record[std::string(kSinceKey)] = cursor.lastServerPollTime;
  record[std::string(kSinceIdKey)] = cursor.lastServerEventID;
  record[std::string(kRelayUrlKey)] = std::string(relayUrl);
  record[std::string(kSavedAtKey)] = savedAt;
  return replaceFileAtomically(path, json::dump(record), 0644);
}

LoadedReceiveCursor loadReceiveCursor(const std::string& path, std::string_view relayUrl, int64_t now) {
  LoadedReceiveCursor loaded;
  MailboxReadProblem problem = MailboxReadProblem::None;
  auto text = readMailboxFile(path, &problem);
  // A read failure other than a missing file counts as Unreadable, and the reader's message goes
  // into `detail` either way.
  if (!text) {
    loaded.problem = problem == MailboxReadProblem::Missing ? SavedCursorProblem::Missing
                                                            : SavedCursorProblem::Unreadable;
    loaded.detail = text.error().message;
    return loaded;
  }
  // Sets the problem on `loaded` and returns a copy of it, so each rejection below is a single
  // return.
  auto unreadable = [&](std::string detail) {
    loaded.problem = SavedCursorProblem::Unreadable;
    loaded.detail = std::move(detail);
    return loaded;
  };
  if (text->size() > kCursorFileCap) return unreadable(path + " is larger than expected");
  auto record = json::parse(*text);
  if (!record || !record->is_object()) return unreadable(path + " is not a JSON object");
  // A key that is absent or does not hold an integer yields nullopt, which the check below treats
  // like a missing key.
  auto integer = [&](std::string_view key) -> std::optional<int64_t> {
    auto it = record->find(key);
    if (it == record->end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  auto since = integer(kSinceKey);
  auto sinceId = integer(kSinceIdKey);
  auto savedAt = integer(kSavedAtKey);
  auto url = record->find(kRelayUrlKey);
  // A negative "since" or "since_id" is rejected, but "saved_at" may be any integer.
  if (!since || !sinceId || !savedAt || url == record->end() || !url->is_string() || *since < 0 || *sinceId < 0) {
    return unreadable(path + " lacks \"since\", \"since_id\", \"relay_url\" or \"saved_at\"");
  }
  if (url->get<std::string>() != relayUrl) {
    // Another relay numbers its events on its own: its cursor means nothing here.
    loaded.problem = SavedCursorProblem::OtherRelay;
    return loaded;
  }
  // For example, saved at 1000: now 1300 gives age 300, which is resumed; now 1700 gives 700,
  // which is TooOld; now 300 gives -700, also TooOld. The age stays in `loaded` even when the
  // cursor is rejected.
  loaded.ageSeconds = now - *savedAt;
  if (std::llabs(loaded.ageSeconds) >= kRelayRetention.count()) {
    loaded.problem = SavedCursorProblem::TooOld;
    return loaded;
  }
  loaded.cursor = ReceiveCursor{*since, *sinceId};
  return loaded;
}

}  // namespace corvane
