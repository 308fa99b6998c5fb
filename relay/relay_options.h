#pragma once
// The relay's command line: where it listens, how long polls are held, how much it keeps.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "relay/test_faults.h"

namespace corvane::relay {

/// A poll answer larger than this could not reach a slow client within its 30 s limit.
inline constexpr size_t kMaxAnswerBytesCeiling = 8 * 1024 * 1024;

struct RelayOptions {
  std::string listenAddress = "127.0.0.1";
  uint16_t listenPort = 38474;                        ///< 0: any free port
  std::chrono::milliseconds hold{25000};              ///< an empty poll waits this long
  std::chrono::milliseconds retention{600000};        ///< events older than this expire
  size_t maxEvents = 10000;                           ///< events kept at most (all clients)
  size_t maxBatch = 100;                              ///< events in one poll answer at most
  size_t maxPayloadBytes = 1024 * 1024;               ///< largest "json_payload" accepted
  size_t maxStoreBytes = 256 * 1024 * 1024;           ///< bytes of events kept at most (all clients)
  size_t clientShareBytes = 16 * 1024 * 1024;         ///< of those, one client's posts at most
  size_t clientShareEvents = 1000;                    ///< events one client's posts keep at most
  double clientPostsPerSecond = 50;                   ///< one client's posts; 0: no limit
  size_t maxAnswerBytes = kMaxAnswerBytesCeiling;     ///< one poll answer's events at most
  size_t maxConnections = 0;                          ///< 0: the open file limit less a reserve
  std::chrono::milliseconds headerTimeout{10000};     ///< a request header must be in within this
  std::chrono::milliseconds bodyTimeout{30000};       ///< ... and its body within this after it
  std::chrono::milliseconds idleTimeout{60000};       ///< a kept-alive connection waits this long
  double serviceCallsPerSecond = 20;                  ///< one client's service calls; 0: no limit
  std::chrono::milliseconds sessionExpiry{45000};     ///< a session without a heartbeat expires after this
  std::chrono::milliseconds sessionSuspend{120000};   ///< a suspended session stays reclaimable this long
  std::chrono::milliseconds sessionMemberWindow{30000};  ///< a member silent this long stops counting
  size_t maxSessions = 1000;                          ///< live and suspended sessions at most (all hosts)
  std::string redisUrl;                               ///< empty: events in memory
  TestFaults testFaults;
  bool help = false;
  bool version = false;                               ///< --version: print it and exit
};

/// The start-up log line: every option as name=value, with where the events are kept.
std::string startupLine(const RelayOptions& options, const std::string& storage);

/// Parses the arguments after the program name ("--name value" or "--name=value").
Result<RelayOptions> parseRelayOptions(const std::vector<std::string>& args);

/// The connection cap for an open file limit of `openFileLimit`: the limit less a reserve
/// for the listener, logs and connections being shed.
size_t defaultMaxConnections(uint64_t openFileLimit);

/// The --help text.
std::string relayUsage();

}  // namespace corvane::relay
