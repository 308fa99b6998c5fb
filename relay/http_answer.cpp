/*
 * JSON error bodies and the response head are built here. Content-Length comes from bodySize,
 * which sums the shared event texts when bodyParts is set, so a body split into parts is framed
 * without being joined.
 */
#include "relay/http_answer.h"

#include <boost/beast/http/status.hpp>

namespace corvane::relay {

size_t HttpAnswer::bodySize() const {
  if (bodyParts.empty()) return body.size();
  size_t size = 0;
  for (const auto& part : bodyParts) size += part->size();
  return size;
}

HttpAnswer jsonError(unsigned status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return HttpAnswer{status, json::dump(body)};
}

void stampServerTime(HttpAnswer& answer, int64_t nowMs) {
  if (!answer.bodyParts.empty() || answer.contentType != "application/json") return;
  auto body = json::parse(answer.body);
  if (!body || !body->is_object()) return;
  (*body)["server_now_ms"] = nowMs;
  answer.body = json::dump(*body);
}

std::string responseHead(const HttpAnswer& answer, unsigned version, bool keepAlive) {
  namespace http = boost::beast::http;
  auto known = http::int_to_status(answer.status);
  // A code Beast does not recognise gets the reason phrase "Status".
  std::string_view reason = known == http::status::unknown ? "Status" : http::obsolete_reason(known);
  // Any version other than 10 is written as HTTP/1.1. For example, version 11 with keepAlive false
  // gets "Connection: close".
  std::string head = version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  head += std::to_string(answer.status);
  head += ' ';
  head += reason;
  head += "\r\nServer: corvane-relay\r\nContent-Type: ";
  head += answer.contentType;
  head += "\r\nContent-Length: ";
  head += std::to_string(answer.bodySize());
  if (version == 10 && keepAlive) head += "\r\nConnection: keep-alive";
  if (version != 10 && !keepAlive) head += "\r\nConnection: close";
  head += "\r\n\r\n";
  return head;
}

}  // namespace corvane::relay
