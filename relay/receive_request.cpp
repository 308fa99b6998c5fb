/*
 * Turns a poll's query into a cursor and builds its JSON answer as pieces of shared text, so
 * stored events go out without being copied.
 */
#include "relay/receive_request.h"

#include "relay/form.h"

namespace corvane::relay {

Result<Cursor> parseReceiveQuery(std::string_view query) {
  auto fields = decodeForm(query);
  if (!fields) return fields.error();
  auto since = integerField(*fields, "since", 0);
  if (!since) return since.error();
  auto sinceId = integerField(*fields, "since_id", 0);
  if (!sinceId) return sinceId.error();
  return Cursor{*since, *sinceId};
}

std::vector<EventText> envelopeParts(const EventBatch& batch, int64_t nowMs) {
  // Static, so every response shares the same opening and comma texts.
  static const EventText opening = std::make_shared<const std::string>("{\"events\":[");
  static const EventText comma = std::make_shared<const std::string>(",");
  std::vector<EventText> parts;
  // Room for the opening, each event, the commas between them and the closing part.
  parts.reserve(2 * batch.events.size() + 2);
  parts.push_back(opening);
  for (size_t i = 0; i < batch.events.size(); ++i) {
    if (i > 0) parts.push_back(comma);
    parts.push_back(batch.events[i]);
  }
  // server_now is whole seconds, so 1234567 ms becomes 1234.
  parts.push_back(std::make_shared<const std::string>(
      "],\"last_event_id\":" + std::to_string(batch.lastEventId) + ",\"server_now\":" + std::to_string(nowMs / 1000) +
      ",\"server_now_ms\":" + std::to_string(nowMs) + "}"));
  return parts;
}

}  // namespace corvane::relay
