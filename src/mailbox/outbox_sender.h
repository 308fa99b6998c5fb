#pragma once
// One outbox sender per served mod: every 25 ms it looks at the mod's "outbox.json",
// runs the messages meant for Corvane itself (local and synced audio commands), posts
// everything else to the relay in one request, and takes what was handled or
// delivered out of the file.
#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/wait_group.h"
#include "discovery/monitored_mod.h"
#include "mailbox/relay_client.h"

namespace corvane {

/// Where messages for Corvane itself go. Each runs on the sender's thread, in outbox
/// order. An empty handler means that kind of command cannot be handled here: it is
/// logged as failed, like a handler returning an error.
struct OutboxHandlers {
  /// Local audio commands ("audio_command"); the command is dropped either way.
  std::function<Status(const MonitoredMod&, const json::Value&)> audioCommand;
  /// Synced audio commands ("audio_sync_command"); kept in the outbox when it fails.
  std::function<Status(const MonitoredMod&, const json::Value&)> syncCommand;
  /// "host" or "client"; in client mode the outbox is left alone. Empty means "host".
  std::function<std::string()> currentMode;
};

/// The outbox split into what to post and what to keep.
struct OutgoingPayload {
  std::vector<std::string> remoteMessages;    ///< to post to the relay
  std::vector<std::string> retainedMessages;  ///< to keep for a later pass
  bool handledLocal = false;                  ///< something went to a local handler
  Status error;                               ///< the outbox text is not a JSON array
};

/// Splits the trimmed outbox text and runs the local commands in it.
OutgoingPayload prepareOutgoingPayload(const MonitoredMod& mod, std::string_view content,
                                       const OutboxHandlers& handlers);

/// The sender of one mod. `runPass` is one look at the outbox; the loop calls it
/// on the tick.
class OutboxSender {
 public:
  OutboxSender(MonitoredMod mod, const RelayClient& relay, OutboxHandlers handlers,
               const std::atomic<bool>& running);

  /// One pass. False when the sender must stop (a post failed during shutdown).
  bool runPass();

  const std::string& outboxPath() const { return outboxPath_; }

 private:
  bool inClientMode() const;

  MonitoredMod mod_;
  std::string outboxPath_;
  const RelayClient& relay_;
  OutboxHandlers handlers_;
  const std::atomic<bool>& running_;
};

/// Runs the mod's sender on a 25 ms tick until `running` is false, then marks itself
/// done in `group` (the caller has added 1 for it).
void pollOutboxAndSend(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                       const OutboxHandlers& handlers, const std::atomic<bool>& running);

}  // namespace corvane
