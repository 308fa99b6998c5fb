#pragma once
// "receive.php": the poll's cursor from the query and the envelope it is answered with.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "relay/event_store.h"

namespace corvane::relay {

/// "since" and "since_id" from a query string (either may be absent: 0).
Result<Cursor> parseReceiveQuery(std::string_view query);

/// {"events":[...],"last_event_id":N,"server_now":s,"server_now_ms":ms}, keys sorted,
/// events in the text they were stored with.
std::string encodeEnvelope(const EventBatch& batch, int64_t nowMs);

}  // namespace corvane::relay
