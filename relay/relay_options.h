#pragma once
// The relay's command line: where it listens, how long polls are held, how much it keeps.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/test_faults.h"

namespace corvane::relay {

struct RelayOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 38474;                        ///< 0: any free port
  std::chrono::milliseconds hold{25000};              ///< an empty poll waits this long
  std::chrono::milliseconds retention{600000};        ///< events older than this expire
  size_t maxEvents = 10000;                           ///< events kept at most (all clients)
  size_t maxBatch = 100;                              ///< events in one poll answer at most
  size_t maxPayloadBytes = 1024 * 1024;               ///< largest "json_payload" accepted
  TestFaults testFaults;
  bool help = false;
};

/// Parses the arguments after the program name ("--name value" or "--name=value").
Result<RelayOptions> parseRelayOptions(const std::vector<std::string>& args);

/// The --help text.
std::string relayUsage();

}  // namespace corvane::relay
