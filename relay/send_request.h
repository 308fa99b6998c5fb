#pragma once
// "send.php": a form field "json_payload" holding a JSON array of messages. Plain
// messages become events for every client; "service_request" messages are answered
// to their sender alone; messages on the relay's own channels are dropped.
#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "relay/event_store.h"
#include "relay/http_answer.h"
#include "relay/memory_event_store.h"
#include "relay/services.h"

namespace corvane::relay {

/// What one client's posts may hold in the store at once.
struct ClientShare {
  size_t events = SIZE_MAX;
  size_t bytes = SIZE_MAX;
};

struct SendLimits {
  size_t maxPayloadBytes = 1024 * 1024;  ///< largest "json_payload"
  ClientShare share;
};

/// One service call a post made, and whether its answer carried an error.
struct ServiceCallOutcome {
  std::string service;  ///< the name as called; empty for a name the relay does not run
  bool failed = false;
};

struct SendOutcome {
  HttpAnswer answer;
  WakeList wake;
  std::vector<ServiceCallOutcome> serviceCalls;
  /// The reserved channels this post claimed (each once); its messages on them were
  /// dropped.
  std::vector<std::string> refusedChannels;
  /// A service call could not reach its storage: the post is answered 503 and nothing
  /// of it is kept (the answers could not be trusted, nor the storage take them).
  bool storageFailed = false;
};

/// A post read and checked, before the store is asked anything.
struct SendPlan {
  std::vector<std::string> messages;  ///< the payload's elements, compact
  std::vector<size_t> kept;           ///< indexes of the messages to store or answer
  std::vector<std::string> refusedChannels;
  size_t refused = 0;
  StoreUsage cost;  ///< what the kept messages will take of the client's share
};

/// Reads the form and its payload; an answer (4xx) when the post is refused outright.
std::variant<SendPlan, HttpAnswer> planSend(const std::string& client, std::string_view formBody,
                                            const SendLimits& limits);

/// The refusal when the client's share, `used` now, cannot take `cost`: for ever (413)
/// when the post alone is larger than the share, for now (429) when it is in use.
std::optional<HttpAnswer> shareRefusal(const StoreUsage& cost, const StoreUsage& used, const ClientShare& share);

/// Runs the post's service calls and lists the events to store, in order; the outcome
/// carries the 200 answer for when they are stored, and the polls they wake. When a
/// service's storage fails, the outcome is that 503 (`storageFailed`), with the calls
/// made so far, and `events` is left empty. The arguments must outlive the call.
boost::asio::awaitable<SendOutcome> buildSend(const ServiceTable& services, const std::string& client,
                                              const SendPlan& plan, std::vector<NewEvent>& events);

/// The whole send against the in-memory store (single-threaded tools and tests; the
/// server goes through sendThroughStore). Bad input, and a post the client's share
/// cannot hold, are answered with a 4xx and store nothing.
SendOutcome handleSend(MemoryEventStore& store, const ServiceTable& services, const std::string& client,
                       std::string_view formBody, const SendLimits& limits);

}  // namespace corvane::relay
