#pragma once
// "send.php": a form field "json_payload" holding a JSON array of messages. Plain
// messages become events for every client; "service_request" messages are answered
// to their sender alone; messages on the relay's own channels are dropped.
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

/// What one client's posts may hold in the store at once.
struct ClientShare {
  size_t events = SIZE_MAX;
  size_t bytes = SIZE_MAX;
};

struct SendLimits {
  size_t maxPayloadBytes = 1024 * 1024;  ///< largest "json_payload"
  ClientShare share;
};

struct SendOutcome {
  HttpAnswer answer;
  WakeList wake;
  /// The reserved channels this post claimed (each once); its messages on them were
  /// dropped.
  std::vector<std::string> refusedChannels;
};

/// Handles one send from `client` with the request body `formBody`. Bad input, and a
/// post the client's share cannot hold, are answered with a 4xx and store nothing.
SendOutcome handleSend(EventStore& store, const ServiceTable& services, const std::string& client,
                       std::string_view formBody, const SendLimits& limits);

}  // namespace corvane::relay
