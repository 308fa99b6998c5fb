#pragma once
// What starts the passes of the outbox senders. Each sender keeps its own thread, but
// one process-wide ticker thread drives them all. It watches every mod's folder with
// inotify: a completed write of an outbox (closed after writing, or renamed into the
// folder) starts that sender's pass at once; the 25 ms tick is the fallback for
// everything else. A sender whose last pass found its outbox empty is idle: it gets no
// tick until anything happens to its outbox (written, replaced, deleted), or the run
// flag goes false; while every sender is idle the ticker itself wakes only for those,
// for a new sender, and every ten seconds to check the folders. A watch that can no
// longer fire (its folder deleted, moved away, or replaced by another at the same
// path) is dropped and set again on the folder the path names now; until then, and for
// a folder that cannot be watched at all, the sender is never idle and runs on every
// tick.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "common/run_flag.h"

namespace corvane {

/// One sender's place at the ticker. Passes are not queued beyond one: a tick or a
/// write that comes during a pass makes the next pass start as soon as it ends.
class OutboxTick {
 public:
  /// Ticks for the outbox `fileName` in `folder`. With `startOnWrite` off, only the
  /// tick starts passes.
  OutboxTick(std::string folder, std::string fileName, const RunFlag& running, bool startOnWrite = true);
  ~OutboxTick();
  OutboxTick(const OutboxTick&) = delete;
  OutboxTick& operator=(const OutboxTick&) = delete;

  /// Blocks until the next pass is due; false once `running` is false.
  /// The pass that follows starts here: a change to the outbox from now on is seen.
  bool wait();
  /// The pass found nothing to do in the outbox: no ticks until it changes (unless it
  /// changed during the pass already, or the folder is not watched).
  void idleUntilChanged();
  /// Every tick again (work is pending).
  void busy();

 private:
  friend class OutboxTicker;
  /// Called by the ticker thread on each tick.
  void onTick();
  /// A pass may be due at a tick: work is pending, the folder is not watched, or the
  /// run ended (an idle sender waits for a change of its outbox instead).
  bool needsTicks();
  /// Called by the ticker thread when the outbox changed.
  void onChange();
  /// Called by the ticker thread when a write of the outbox completed.
  void onWrite();
  /// Called by the ticker when its folder's watch is set or lost.
  void setWatched(bool watched);

  const std::string folder_;
  const std::string fileName_;
  const RunFlag& running_;
  const bool startOnWrite_;
  int watch_ = -1;  // the folder's watch descriptor; guarded by the ticker's mutex
  std::mutex mu_;
  std::condition_variable cv_;
  bool watched_ = false;
  bool passPending_ = false;
  bool idle_ = false;
  bool changedDuringPass_ = false;
};

}  // namespace corvane
