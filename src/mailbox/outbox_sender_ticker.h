#pragma once
// The 25 ms tick of the outbox senders. Each sender keeps its own thread, but one
// process-wide ticker thread drives them all: it wakes a sender on a tick only when
// that sender has something to do. A sender whose last pass found its outbox empty is
// idle; the ticker watches the mod's folder with inotify and wakes the sender on the
// first tick after anything happens to its outbox (written, replaced, deleted), or
// once the run flag goes false. With many mods and nothing to send, a tick costs one
// read of the inotify descriptor instead of a look at every outbox. A folder that
// cannot be watched keeps its sender on every tick.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace corvane {

/// One sender's place at the ticker. Ticks are not queued beyond one: a tick that
/// falls due during a pass makes the next pass start at once.
class OutboxTick {
 public:
  /// Ticks for the outbox `fileName` in `folder`.
  OutboxTick(std::string folder, std::string fileName, const std::atomic<bool>& running);
  ~OutboxTick();
  OutboxTick(const OutboxTick&) = delete;
  OutboxTick& operator=(const OutboxTick&) = delete;

  /// Blocks until the next tick meant for this sender; false once `running` is false.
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
  /// Called by the ticker thread when the outbox changed.
  void onChange();

  const std::string folder_;
  const std::string fileName_;
  const std::atomic<bool>& running_;
  int watch_ = -1;  // inotify watch of the folder; -1 when it could not be set
  std::mutex mu_;
  std::condition_variable cv_;
  bool tickPending_ = false;
  bool idle_ = false;
  bool changedDuringPass_ = false;
};

}  // namespace corvane
