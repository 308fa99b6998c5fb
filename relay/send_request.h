#pragma once
// "send.php": a form field "json_payload" holding a JSON array of messages. Plain
// messages become events for every client; "service_request" messages are answered
// to their sender alone.
#include <string>
#include <string_view>
#include <vector>

#include "relay/event_store.h"
#include "relay/http_answer.h"
#include "relay/services.h"

namespace corvane::relay {

/// The clients whose held polls a send must wake.
struct WakeList {
  bool everyone = false;
  std::vector<std::string> clients;

  void add(const std::string& recipient);
};

struct SendOutcome {
  HttpAnswer answer;
  WakeList wake;
};

/// Handles one send from `client` with the request body `formBody`. Bad input is
/// answered with a 4xx and stores nothing.
SendOutcome handleSend(EventStore& store, const ServiceTable& services, const std::string& client,
                       std::string_view formBody, size_t maxPayloadBytes);

}  // namespace corvane::relay
