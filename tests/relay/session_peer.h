#pragma once
// One daemon's side of the relay's session services, for tests and test rigs: posts
// "service_request" messages as its own client token and reads their answers and its
// session events from its own receive polls.
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/json.h"
#include "relay_http.h"
#include "relay_process.h"

namespace corvane::testing {

class SessionPeer {
 public:
  SessionPeer(const RelayProcess& relay, std::string token);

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
  std::vector<json::Value> sessionEvents();
  RelayClient& http() { return http_; }

 private:
  void poll();

  RelayClient http_;
  std::string token_;
  int64_t cursor_ = 0;
  int requests_ = 0;
  std::map<std::string, json::Value> answers_;
  std::vector<json::Value> events_;
};

}  // namespace corvane::testing
