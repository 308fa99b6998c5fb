#pragma once
// What an endpoint answers, before it becomes an HTTP response.
#include <string>
#include <string_view>

#include "common/json.h"

namespace corvane::relay {

struct HttpAnswer {
  unsigned status = 200;
  std::string body;
  std::string contentType = "application/json";
};

/// A short JSON error body: {"error":"..."}.
inline HttpAnswer jsonError(unsigned status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return HttpAnswer{status, json::dump(body)};
}

}  // namespace corvane::relay
