#pragma once
// Merges received events into every mod's inbox on a thread of its own. The receiver
// hands each answer's events over and polls again at once, so a service answer that
// follows a large backlog reaches its waiting call without waiting for the backlog's
// merges. Answers that queue up while a merge runs are merged together, one merge per
// mod, so a backlog costs a few merges rather than one per answer.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "discovery/monitored_mod.h"
#include "mailbox/receive_cursor.h"

namespace corvane {

class InboxDelivery {
 public:
  /// Called on the delivery thread once every event handed over with `cursor` (and
  /// before it) is in every inbox: the cursor may then be kept across a restart.
  using MergedHook = std::function<void(const ReceiveCursor& cursor)>;

  InboxDelivery(std::vector<MonitoredMod> mods, MergedHook merged);
  /// Merges what was handed over, then stops the thread.
  ~InboxDelivery();
  InboxDelivery(const InboxDelivery&) = delete;
  InboxDelivery& operator=(const InboxDelivery&) = delete;

  /// Queues the kept events of one answer (compact raw JSON, in order; may be none)
  /// and the cursor that follows it. Never waits for a merge. Beyond the most unread
  /// messages an inbox keeps, the oldest queued events are dropped (the merge would
  /// drop them anyway), with one log line per backlog.
  void handOver(std::vector<std::string> events, const ReceiveCursor& after);

  /// Blocks until everything handed over so far is merged and reported.
  void waitMerged();

 private:
  void run();

  const std::vector<MonitoredMod> mods_;
  const MergedHook merged_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> queued_;
  ReceiveCursor queuedCursor_;
  bool cursorQueued_ = false;
  size_t droppedQueued_ = 0;
  uint64_t handedOver_ = 0;  // hand-overs so far
  uint64_t done_ = 0;        // hand-overs merged and reported
  bool stopping_ = false;
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace corvane
