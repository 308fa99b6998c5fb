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

std::string encodeEnvelope(const EventBatch& batch, int64_t nowMs) {
  size_t size = 96;
  for (const auto& event : batch.events) size += event->size() + 1;
  std::string out;
  out.reserve(size);
  out.append("{\"events\":[");
  for (size_t i = 0; i < batch.events.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(*batch.events[i]);
  }
  out.append("],\"last_event_id\":");
  out.append(std::to_string(batch.lastEventId));
  out.append(",\"server_now\":");
  out.append(std::to_string(nowMs / 1000));
  out.append(",\"server_now_ms\":");
  out.append(std::to_string(nowMs));
  out.push_back('}');
  return out;
}

}  // namespace corvane::relay
