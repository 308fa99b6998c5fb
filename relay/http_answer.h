#pragma once
// What an endpoint answers, and how it goes on the wire.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "relay/event_store.h"

namespace corvane::relay {

struct HttpAnswer {
  HttpAnswer() = default;
  HttpAnswer(unsigned status, std::string body, std::string contentType = "application/json")
      : status(status), body(std::move(body)), contentType(std::move(contentType)) {}

  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
  /// When not empty, the body is these texts one after the other instead of `body`.
  /// They are the store's own event texts, shared and never copied: one broadcast
  /// goes out to thousands of polls at once.
  std::vector<EventText> bodyParts;

  size_t bodySize() const;
};

/// A short JSON error body: {"error":"..."}.
HttpAnswer jsonError(unsigned status, std::string_view message);

/// Adds the relay's time "server_now_ms" to a JSON object body, as it is written: a
/// client that times its request learns the relay's clock from the round trip. Any
/// other body is left as it is.
void stampServerTime(HttpAnswer& answer, int64_t nowMs);

/// Status line and headers for `answer` ("Content-Length", and "Connection" when it
/// differs from the protocol version's default), ending with the blank line.
std::string responseHead(const HttpAnswer& answer, unsigned version, bool keepAlive);

}  // namespace corvane::relay
