#pragma once
// The sender's post to the relay's send endpoint: the request of `sendToServer`, with
// the answer's status kept, so that a payload the relay refuses as too large (413) can
// be posted again in smaller parts.
#include <string_view>

#include "mailbox/relay_client.h"

namespace corvane {

enum class PostOutcome {
  Accepted,  ///< status 200
  TooLarge,  ///< status 413: the relay will not take this payload
  Failed,    ///< no answer, or any other status
};

/// Posts `jsonPayload` as `sendToServer` does and logs failures the same way; a 413 is
/// logged only when `logTooLarge` is set.
PostOutcome postOutboxPayload(const RelayClient& relay, std::string_view jsonPayload, bool logTooLarge);

}  // namespace corvane
