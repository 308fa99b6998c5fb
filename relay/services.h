#pragma once
// The named services a client calls with a "service_request" message. Each answer
// goes back to the caller alone as a "service_response" event carrying the request's
// "req_id"; a service may also push events to other clients (session members). Calls
// are awaitable: a service waiting on shared storage holds no thread, and one whose
// storage does not answer fails with "storage unavailable" instead of answering.
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "relay/rate_limits.h"

namespace corvane::relay {

inline constexpr std::string_view kServiceRequestChannel = "service_request";
inline constexpr std::string_view kServiceResponseChannel = "service_response";

struct ServiceRequest {
  std::string client;     ///< the caller's "X-Corvane-Client" token
  std::string sessionId;  ///< the message's "sessionId" ("app-" + token for the daemon)
  std::string service;    ///< trimmed service name
  json::Value payload;    ///< the message's "payload" (null when absent)
  int64_t nowMs = 0;      ///< the relay's clock when the request arrived
};

/// An event a service sends to one client besides its answer.
struct ServicePush {
  std::string recipient;
  json::Value event;  ///< an object; the relay stamps it
};

struct ServiceResult {
  json::Value response = json::Value::object();  ///< the "response" object of the answer
  std::vector<ServicePush> pushes;
};

/// The answer, or an Error when the service's storage could not be reached (then
/// nothing may be answered: the call's outcome is unknown to the caller).
using ServiceCall = boost::asio::awaitable<Result<ServiceResult>>;

/// Called with a request that outlives the returned coroutine.
using ServiceHandler = std::function<ServiceCall(const ServiceRequest&)>;

/// Service name → handler. A name with no handler is answered with
/// "Unknown service: <name>".
class ServiceTable {
 public:
  void add(std::string name, ServiceHandler handler);
  /// Each client's calls are counted in `limits` (memory, or Redis shared by every
  /// instance); a call beyond the rate is answered {"error": "Rate limit exceeded",
  /// "retry_after_seconds": seconds until it may call again}, and a call whose count the
  /// storage cannot take fails like the storage. Without limits (the default) calls are
  /// not counted.
  void limitCallsPerClient(std::shared_ptr<RateLimits> limits);
  /// Work the relay's periodic sweep does for the services, given its Unix milliseconds.
  void addSweep(std::function<boost::asio::awaitable<void>(int64_t nowMs)> sweep);

  ServiceCall call(ServiceRequest request) const;
  /// True when a handler has this name.
  bool runs(std::string_view name) const { return handlers_.find(name) != handlers_.end(); }
  boost::asio::awaitable<void> sweep(int64_t nowMs) const;

 private:
  std::map<std::string, ServiceHandler, std::less<>> handlers_;
  std::vector<std::function<boost::asio::awaitable<void>(int64_t)>> sweeps_;
  /// Shared, so a const table still counts calls.
  std::shared_ptr<RateLimits> callRates_;
};

/// The services of a relay with default settings: the session services over a store of
/// their own, without a call limit.
ServiceTable defaultServices();

/// An error answer: {"error": message, "status": "error"}.
ServiceResult serviceError(std::string message);

/// True for an object whose "channel" reads "service_request" (ignoring case and
/// surrounding blanks).
bool isServiceRequest(const json::Value& message);

/// The request a "service_request" message makes, from `client` at `nowMs`.
ServiceRequest serviceRequestFrom(const json::Value& message, std::string client, int64_t nowMs);

/// The "service_response" event answering `requestMessage`: its "req_id" as sent,
/// the result's response under "response" (with "server_now_ms" added when missing),
/// and the response's "error" and "server_now_ms" repeated at the top level so the
/// answer reads plainly when it lands in an inbox.
json::Value serviceResponseEvent(const json::Value& requestMessage, json::Value response, int64_t nowMs);

}  // namespace corvane::relay
