#pragma once
// "receive.php": the poll's cursor from the query and the envelope it is answered with.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "relay/event_store.h"

namespace corvane::relay {

/// "since" and "since_id" from a query string (either may be absent: 0).
Result<Cursor> parseReceiveQuery(std::string_view query);

/// {"events":[...],"last_event_id":N,"server_now":s,"server_now_ms":ms} (keys sorted)
/// as a sequence of texts: the events are the stored texts themselves, not copies.
std::vector<EventText> envelopeParts(const EventBatch& batch, int64_t nowMs);

}  // namespace corvane::relay
