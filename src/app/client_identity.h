#pragma once
// Who this process is to the relay: the persistent client token (".corvane.client"
// beside the executable) and the runtime instance id, new on every start.
#include <string>

#include "common/error.h"

namespace corvane {

/// The token text from ".corvane.client" beside the executable, or a new one.
Result<std::string> loadOrCreateClientToken();
/// The same for an explicit token file (tests).
Result<std::string> loadOrCreateClientTokenAt(const std::string& path);

/// 16 lowercase hex characters from 8 random bytes; never fails.
std::string generateRuntimeInstanceID();

}  // namespace corvane
