#pragma once
// One outbox sender per served mod: it looks at the mod's "outbox.json" as soon as the
// mod has written it, and every 25 ms while work is pending, runs the messages meant
// for Corvane itself (local and synced audio commands), posts everything else to the
// relay in one request (in smaller ones, in order, when the relay finds it too large),
// and takes what was handled or delivered out of the file. After a failed post it
// waits before posting again (post_backoff.h), so a failing relay is not hammered and
// a backlog drains at the pace the relay allows.
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/run_flag.h"
#include "common/wait_group.h"
#include "discovery/monitored_mod.h"
#include "mailbox/outbox_file.h"
#include "mailbox/outbox_sender_ticker.h"
#include "mailbox/post_backoff.h"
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
               const RunFlag& running, BackoffPolicy backoff = {});

  PassResult runPass();

  const std::string& outboxPath() const { return file_.path(); }

 private:
  bool inClientMode() const;
  /// Posts the text of an outbox that is not a JSON array as it is.
  PassResult postVerbatim(const std::string& content);
  /// Posts `values` in order, in parts no larger than the relay takes: a part refused
  /// as too large is halved, and later parts stay below the smallest refused one; a
  /// single value refused alone goes to "outbox.rejected.json". Stops at the first
  /// failed post. Returns how many leading values were dealt with (posted or set aside).
  size_t postInOrder(const std::vector<std::string>& values);
  /// After a part of `batchLimit_` values got through: try larger parts again.
  void growBatchLimit();
  /// Back to one post for the whole outbox.
  void forgetPartSizes();
  /// Logs a failed write of the outbox once, until the failure changes or ends.
  void note(const MailboxWrite& write);

  MonitoredMod mod_;
  OutboxFile file_;
  const RelayClient& relay_;
  OutboxHandlers handlers_;
  const RunFlag& running_;
  std::string reportedRefusal_;       ///< why the outbox was last skipped, as logged
  std::string reportedWriteFailure_;  ///< the last write failure logged
  bool rejectFailed_ = false;         ///< this pass could not set a value aside
  PostBackoff backoff_;
  /// Values in one post at most (0: no limit), learnt from the relay's 413 answers and
  /// kept while a backlog lasts, so each pass does not halve its way down again.
  size_t batchLimit_ = 0;
  /// The fewest values in a post the relay refused as too large (0: none), and the
  /// most in one it took, while the backlog lasts.
  size_t smallestRefused_ = 0;
  size_t largestTaken_ = 0;
};

/// How a sender's loop is driven.
struct OutboxLoopOptions {
  /// A completed write of the outbox starts a pass at once; off, only the 25 ms tick
  /// does (kept for measuring the difference).
  bool startOnWrite = true;
  /// The wait after failed posts.
  BackoffPolicy backoff;
};

/// Runs the mod's sender until `running` is false, then marks itself done in `group`
/// (the caller has added 1 for it). An exception thrown in a pass ends that pass only.
void pollOutboxAndSend(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                       const OutboxHandlers& handlers, const RunFlag& running);
/// The same, driven as `options` say.
void pollOutboxAndSendWith(const MonitoredMod& mod, WaitGroup& group, const RelayClient& relay,
                           const OutboxHandlers& handlers, const RunFlag& running,
                           OutboxLoopOptions options);

}  // namespace corvane
