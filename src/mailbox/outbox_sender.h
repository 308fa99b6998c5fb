#pragma once
// One outbox sender per served mod: every 25 ms it looks at the mod's "outbox.json",
// runs the messages meant for Corvane itself (local and synced audio commands), posts
// everything else to the relay in one request, and takes what was handled or
// delivered out of the file.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/wait_group.h"
#include "discovery/monitored_mod.h"
#include "mailbox/outbox_sender_rewrite.h"
#include "mailbox/outbox_sender_ticker.h"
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

/// How a pass ended.
struct PassResult {
  /// A post failed during shutdown: the sender stops.
  bool stop = false;
  /// The outbox held nothing to do.
  bool idle = false;
};

/// The sender of one mod. `runPass` is one look at the outbox; the loop calls it
/// on the tick.
class OutboxSender {
 public:
  OutboxSender(MonitoredMod mod, const RelayClient& relay, OutboxHandlers handlers,
               const std::atomic<bool>& running);

  PassResult runPass();

  const std::string& outboxPath() const { return outboxPath_; }

 private:
  bool inClientMode() const;
  /// Rewrites the outbox after a pass that worked on `worked`: `taken` (what the file
  /// held) is replaced by `keep`.
  void recordSlipped(std::vector<std::string> values, std::vector<std::string> written);
  /// Puts back values a mod wrote into files earlier rewrites displaced.
  void lookAgainAtDisplacedOutboxes();
  void rewrite(const std::vector<std::string>& worked, const std::vector<std::string>& taken,
               std::vector<std::string> keep);

  MonitoredMod mod_;
  std::string outboxPath_;
  const RelayClient& relay_;
  OutboxHandlers handlers_;
  const std::atomic<bool>& running_;
  /// Values rewrites merged from slipped writes and not yet delivered; every pass
  /// puts back those missing from the outbox.
  std::optional<SlippedValues> slipped_;
  /// Files recent rewrites displaced, watched for a mod's late write.
  std::vector<DisplacedOutbox> displaced_;
};

/// Runs the mod's sender on a 25 ms tick until `running` is false, then marks itself
/// done in `group` (the caller has added 1 for it).
void pollOutboxAndSend(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                       const OutboxHandlers& handlers, const std::atomic<bool>& running);

}  // namespace corvane
