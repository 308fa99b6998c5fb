#pragma once
// The server's send: the checks and service calls of send_request against any store,
// awaiting its answers (a shared store is asked over the network). A store that cannot
// be reached makes the post a 503 with a JSON error, and nothing of it is kept.
#include <boost/asio/awaitable.hpp>

#include <string>
#include <string_view>

#include "relay/event_store.h"
#include "relay/send_request.h"
#include "relay/services.h"

namespace corvane::relay {

/// Handles one send from `client` with the request body `formBody`. The arguments must
/// outlive the call.
boost::asio::awaitable<SendOutcome> sendThroughStore(EventStore& store, const ServiceTable& services,
                                                     const std::string& client, std::string_view formBody,
                                                     const SendLimits& limits);

}  // namespace corvane::relay
