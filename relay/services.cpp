/*
 * A table maps service names to awaitable handlers. call applies the optional per-client rate
 * limit and then dispatches on the exact name. The free functions turn a "service_request" message
 * into a ServiceRequest and wrap a handler's response into the "service_response" event sent back
 * to the caller. sweep runs the registered sweeps and then prunes the rate counts.
 */
#include "relay/services.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <utility>

#include "relay/memory_session_store.h"
#include "relay/session_services.h"

namespace corvane::relay {

namespace {

std::string trimmed(std::string_view text) {
  // The cast to unsigned char keeps bytes above 127 from reaching isspace as negative values;
  // all-blank text yields the empty string.
  auto isBlank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// A field as text the way clients read it: strings as they are, numbers and
// booleans written out, anything else empty.
std::string textOf(const json::Value& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  // Only strings are trimmed. Numbers and booleans are written out by json::dump, and null,
  // objects and arrays read as empty, the same as a missing key.
  if (it->is_string()) return trimmed(it->get<std::string>());
  if (it->is_number() || it->is_boolean()) return json::dump(*it);
  return {};
}

}  // namespace

// Adding a name that is already present replaces the earlier handler.
void ServiceTable::add(std::string name, ServiceHandler handler) { handlers_[std::move(name)] = std::move(handler); }

void ServiceTable::limitCallsPerClient(std::shared_ptr<RateLimits> limits) { callRates_ = std::move(limits); }

void ServiceTable::addSweep(std::function<boost::asio::awaitable<void>(int64_t nowMs)> sweep) {
  sweeps_.push_back(std::move(sweep));
}

ServiceCall ServiceTable::call(ServiceRequest request) const {
  // The per-client call limit, checked before any service runs.
  if (callRates_) {
    // An error means the count could not be stored and becomes the call's failure; otherwise a
    // present wait, in seconds, means the client is over its rate.
    auto wait = co_await callRates_->take(request.client);
    if (!wait) co_return wait.error();
    if (*wait) {
      ServiceResult limited = serviceError("Rate limit exceeded");
      // Rounded up to whole milliseconds: a wait of 1.2341 s gives 1234.1, then 1235, and is
      // answered as 1.235.
      limited.response["retry_after_seconds"] = std::ceil(**wait * 1000) / 1000;
      co_return limited;
    }
  }
  // The limit has already been taken, so calls with empty or unknown names also count against the
  // client.
  if (request.service.empty()) co_return serviceError("service name is required");
  auto it = handlers_.find(request.service);
  if (it == handlers_.end()) co_return serviceError("Unknown service: " + request.service);
  co_return co_await it->second(request);
}

boost::asio::awaitable<void> ServiceTable::sweep(int64_t nowMs) const {
  // Sweeps run one after another in the order they were added, and pruning happens only after all
  // of them finish.
  for (const auto& sweep : sweeps_) co_await sweep(nowMs);
  if (callRates_) callRates_->prune();
}

ServiceTable defaultServices() {
  ServiceTable table;
  // Each call makes its own MemorySessionStore, so two tables from defaultServices share no
  // sessions.
  addSessionServices(table, std::make_shared<MemorySessionStore>(), SessionSettings{});
  return table;
}

ServiceResult serviceError(std::string message) {
  ServiceResult result;
  result.response["error"] = std::move(message);
  result.response["status"] = "error";
  return result;
}

bool isServiceRequest(const json::Value& message) {
  // The channel is trimmed and lower-cased before comparing, so " Service_Request " matches; a
  // message that is not an object never does.
  return message.is_object() && lowered(textOf(message, "channel")) == kServiceRequestChannel;
}

ServiceRequest serviceRequestFrom(const json::Value& message, std::string client, int64_t nowMs) {
  ServiceRequest request;
  request.client = std::move(client);
  request.sessionId = textOf(message, "sessionId");
  request.service = textOf(message, "service");
  // The payload is taken as sent, of any JSON type, and stays null when absent.
  if (auto it = message.find("payload"); it != message.end()) request.payload = *it;
  request.nowMs = nowMs;
  return request;
}

json::Value serviceResponseEvent(const json::Value& requestMessage, json::Value response, int64_t nowMs) {
  // A response that is not an object is replaced by an empty one, so "response" is always an
  // object.
  if (!response.is_object()) response = json::Value::object();
  // A "server_now_ms" the service set wins over nowMs, and the top-level copy below repeats
  // whichever value stands.
  if (!response.contains("server_now_ms")) response["server_now_ms"] = nowMs;
  json::Value event = json::Value::object();
  event["channel"] = kServiceResponseChannel;
  // "req_id" and "service" are copied as the caller sent them, untrimmed, so the caller can match
  // the answer to its request.
  if (auto it = requestMessage.find("req_id"); it != requestMessage.end()) event["req_id"] = *it;
  if (auto it = requestMessage.find("service"); it != requestMessage.end()) event["service"] = *it;
  if (auto it = response.find("error"); it != response.end()) event["error"] = *it;
  event["server_now_ms"] = response["server_now_ms"];
  event["response"] = std::move(response);
  return event;
}

}  // namespace corvane::relay
