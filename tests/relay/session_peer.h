#pragma once
// One daemon's side of the session services against a real relay: posts
// "service_request" messages and reads its answers and session events from its own
// polls, the way the daemon's service client and receiver do.
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "relay_http.h"
#include "relay_process.h"

namespace corvane::testing {

class SessionPeer {
 public:
  SessionPeer(const RelayProcess& relay, std::string token) : SessionPeer(relay.baseUrl(), std::move(token)) {}
  SessionPeer(const std::string& baseUrl, std::string token);

  /// Talks to another relay from now on (another instance, or this one restarted),
  /// keeping its cursor and request count.
  void moveTo(const std::string& baseUrl);

  /// Posts the requests in one send and returns their "service_response" events in order.
  std::vector<json::Value> callAll(const std::vector<std::pair<std::string, json::Value>>& calls);
  /// The "service_response" event answering one call.
  json::Value call(const std::string& service, json::Value payload) { return callAll({{service, payload}}).at(0); }
  /// The answer's "response" object.
  json::Value response(const std::string& service, json::Value payload) {
    return call(service, std::move(payload))["response"];
  }
  std::string error(const std::string& service, const std::string& code) {
    return response(service, {{"session_code", code}}).value("error", "");
  }
  /// The "audio_session_event" events that arrived since the last look.
  std::vector<json::Value> sessionEvents() {
    poll();
    return std::exchange(events_, {});
  }
  RelayClient& http() { return *http_; }

 private:
  void poll();

  std::unique_ptr<RelayClient> http_;
  std::string token_;
  int64_t cursor_ = 0;
  int requests_ = 0;
  std::map<std::string, json::Value> answers_;
  std::vector<json::Value> events_;
};

}  // namespace corvane::testing
