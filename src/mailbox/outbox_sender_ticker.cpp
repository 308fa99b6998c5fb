#include "mailbox/outbox_sender_ticker.h"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/event_fd.h"
#include "lib/inotify/inotify.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kOutboxTick = 25ms;
// Every ten seconds each watched folder is compared with what its path names now: a
// folder that went away with its parent (moved or deleted) reports nothing itself.
// While every sender idles until its outbox changes (the change itself wakes the
// ticker, and so do a new sender and the end of a run), that check is all the ticker
// wakes for: a closed game costs a wake-up every ten seconds instead of forty a second.
constexpr auto kFolderCheckPeriod = 10s;

// Everything that can change what the folder's outbox holds, and the end of the watch.
// A write in place is seen when the writer closes the file, not at each of its writes:
// the daemon's own inbox writes in the same folder wake the ticker less often, and a
// pass reads what a mod has finished writing.
constexpr uint32_t kWatchedEvents = IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF;
// A write of the outbox that is complete: the writer closed it, or renamed it in.
constexpr uint32_t kCompletedWrite = IN_CLOSE_WRITE | IN_MOVED_TO;

}  // namespace

// The process-wide ticker thread. It runs while any sender is registered and ends by
// itself when the last one leaves; it is never destroyed, so no thread outlives it.
class OutboxTicker {
 public:
  static OutboxTicker& instance() {
    static auto* ticker = new OutboxTicker;
    return *ticker;
  }

  void add(OutboxTick* tick) {
    std::lock_guard lock(mu_);
    if (!inotifyTried_) {
      // Made once, before the first thread starts, and never replaced: the thread
      // waits on it without the mutex.
      inotifyTried_ = true;
      if (auto made = Inotify::open()) inotify_.emplace(std::move(*made));
    }
    ticks_.push_back(tick);
    attach(tick);
    if (!threadRunning_) {
      threadRunning_ = true;
      std::thread([this] { run(); }).detach();
    } else {
      // The new sender needs its first pass, and its run flag joins the wait.
      added_ = true;
      if (poke_) poke_.signal();
    }
  }

  void remove(OutboxTick* tick) {
    std::lock_guard lock(mu_);
    ticks_.erase(std::remove(ticks_.begin(), ticks_.end(), tick), ticks_.end());
    detach(tick);
  }

 private:
  // A watch with the senders that use it (two senders of one folder share it).
  struct FolderWatch {
    InotifyWatch watch;
    std::string folder;
    int users = 0;
  };

  void run() {
    auto next = std::chrono::steady_clock::now() + kOutboxTick;
    auto nextFolderCheck = next + kFolderCheckPeriod;
    std::vector<int> wakeFds;
    while (true) {
      {
        std::lock_guard lock(mu_);
        collectWakeDescriptors(wakeFds);
      }
      const auto now = std::chrono::steady_clock::now();
      const auto timeout = std::chrono::ceil<std::chrono::milliseconds>(std::max(next - now, now - now));
      const bool changes =
          inotify_ ? inotify_->waitForEvents(timeout, wakeFds) : (std::this_thread::sleep_until(next), false);
      std::lock_guard lock(mu_);
      if (ticks_.empty()) {
        threadRunning_ = false;
        return;
      }
      // A sender added during the wait, or one whose run ended, gets its tick at once.
      if (std::exchange(added_, false) || anyRunEnded()) next = std::chrono::steady_clock::now();
      if (poke_) poke_.clear();
      // Nothing here may end the process: a failure is tried again on the next tick.
      try {
        if (changes) {
          handle(inotify_->readEvents());
          // A change that waits for a tick gets one within the usual period.
          if (anyNeedsTicks()) next = std::min(next, std::chrono::steady_clock::now() + kOutboxTick);
        }
        if (std::chrono::steady_clock::now() < next) continue;
        if (std::chrono::steady_clock::now() >= nextFolderCheck) {
          checkFolders();
          nextFolderCheck = std::chrono::steady_clock::now() + kFolderCheckPeriod;
        }
        for (OutboxTick* tick : ticks_) {
          if (tick->watch_ < 0 && attach(tick)) tick->onChange();
        }
        for (OutboxTick* tick : ticks_) tick->onTick();
      } catch (...) {
      }
      const auto after = std::chrono::steady_clock::now();
      if (!anyNeedsTicks()) {
        next = nextFolderCheck;
        continue;
      }
      // Ticks missed while the machine was busy are dropped; the phase is kept.
      next += kOutboxTick;
      if (next < after) next += ((after - next) / kOutboxTick + 1) * kOutboxTick;
    }
  }

  // What ends the ticker's wait besides a change: the end of a run some sender still
  // runs in. A flag that has ended stays readable, so it is left out: its senders need
  // ticks until they leave. Fills `fds`, whose room is kept from wait to wait. Called
  // with mu_ held.
  void collectWakeDescriptors(std::vector<int>& fds) {
    fds.clear();
    if (poke_) fds.push_back(poke_.fd());
    for (OutboxTick* tick : ticks_) {
      const int fd = tick->running_.endedFd();
      if (tick->running_.load() && std::find(fds.begin(), fds.end(), fd) == fds.end()) fds.push_back(fd);
    }
  }

  // Some sender's run ended: its pass must see it. Called with mu_ held.
  bool anyRunEnded() {
    return std::any_of(ticks_.begin(), ticks_.end(), [](OutboxTick* tick) { return !tick->running_.load(); });
  }

  // Some sender has work, is not watched, or must see the run end. Called with mu_ held.
  bool anyNeedsTicks() {
    return std::any_of(ticks_.begin(), ticks_.end(), [](OutboxTick* tick) { return tick->needsTicks(); });
  }

  // Sets the tick's watch on the folder its path names now; false when it cannot be
  // watched (then the sender runs on every tick). Called with mu_ held.
  bool attach(OutboxTick* tick) {
    if (!inotify_) return false;
    auto watch = inotify_->watchFolder(tick->folder_, kWatchedEvents);
    if (!watch) return false;
    const int descriptor = watch->descriptor();
    auto found = watches_.find(descriptor);
    if (found == watches_.end()) {
      watches_.emplace(descriptor, FolderWatch{std::move(*watch), tick->folder_, 1});
    } else {
      // The same folder again: the kernel gave the descriptor already owned.
      watch->ended();
      ++found->second.users;
    }
    tick->watch_ = descriptor;
    tick->setWatched(true);
    return true;
  }

  // Called with mu_ held.
  void detach(OutboxTick* tick) {
    auto found = watches_.find(tick->watch_);
    if (found != watches_.end() && --found->second.users <= 0) watches_.erase(found);
    tick->watch_ = -1;
  }

  // The watch `descriptor` no longer fires for its path: every sender on it runs on
  // each tick until the folder the path names now is watched. Called with mu_ held.
  void dropWatch(int descriptor, bool endedByKernel) {
    auto found = watches_.find(descriptor);
    if (found == watches_.end()) return;
    if (endedByKernel) found->second.watch.ended();
    watches_.erase(found);  // a watch still alive (on a moved folder) is removed here
    for (OutboxTick* tick : ticks_) {
      if (tick->watch_ != descriptor) continue;
      tick->watch_ = -1;
      tick->setWatched(false);
      tick->onChange();
    }
  }

  // Drops every watch whose folder is no longer the one its path names. Called with
  // mu_ held.
  void checkFolders() {
    std::vector<int> stale;
    for (const auto& [descriptor, entry] : watches_) {
      struct stat st {};
      if (::stat(entry.folder.c_str(), &st) != 0 || st.st_dev != entry.watch.device() ||
          st.st_ino != entry.watch.inode()) {
        stale.push_back(descriptor);
      }
    }
    for (int descriptor : stale) dropWatch(descriptor, false);
  }

  // Hands every change to the senders it concerns. Called with mu_ held.
  void handle(const std::vector<InotifyEvent>& events) {
    for (const InotifyEvent& event : events) {
      if (event.overflowed()) {
        // Changes were lost, a folder's end among them perhaps.
        for (OutboxTick* tick : ticks_) tick->onChange();
        checkFolders();
        continue;
      }
      if (event.endsWatch()) {
        dropWatch(event.watch, (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_UNMOUNT)) != 0);
        continue;
      }
      for (OutboxTick* tick : ticks_) {
        // Events on the folder itself carry no name; those of other files are not ours.
        if (tick->watch_ != event.watch || (!event.name.empty() && tick->fileName_ != event.name)) continue;
        if (!event.name.empty() && (event.mask & kCompletedWrite)) {
          tick->onWrite();
        } else {
          tick->onChange();
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<OutboxTick*> ticks_;
  std::map<int, FolderWatch> watches_;
  bool inotifyTried_ = false;
  std::optional<Inotify> inotify_;
  bool threadRunning_ = false;
  // A sender came while the thread waited: `poke_` ends the wait.
  bool added_ = false;
  const EventFd poke_;
};

OutboxTick::OutboxTick(std::string folder, std::string fileName, const RunFlag& running, bool startOnWrite)
    : folder_(std::move(folder)), fileName_(std::move(fileName)), running_(running), startOnWrite_(startOnWrite) {
  OutboxTicker::instance().add(this);
}

OutboxTick::~OutboxTick() { OutboxTicker::instance().remove(this); }

bool OutboxTick::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return passPending_; });
  passPending_ = false;
  changedDuringPass_ = false;
  return running_.load();
}

void OutboxTick::idleUntilChanged() {
  std::lock_guard lock(mu_);
  idle_ = watched_ && !changedDuringPass_;
}

void OutboxTick::busy() {
  std::lock_guard lock(mu_);
  idle_ = false;
}

void OutboxTick::setWatched(bool watched) {
  std::lock_guard lock(mu_);
  watched_ = watched;
  if (!watched) idle_ = false;
}

void OutboxTick::onChange() {
  std::lock_guard lock(mu_);
  changedDuringPass_ = true;
  idle_ = false;
}

void OutboxTick::onWrite() {
  if (!startOnWrite_) {
    onChange();
    return;
  }
  {
    std::lock_guard lock(mu_);
    changedDuringPass_ = true;
    idle_ = false;
    passPending_ = true;
  }
  cv_.notify_one();
}

bool OutboxTick::needsTicks() {
  std::lock_guard lock(mu_);
  return !idle_ || !running_.load();
}

void OutboxTick::onTick() {
  std::unique_lock lock(mu_);
  if (idle_ && running_.load()) return;
  passPending_ = true;
  lock.unlock();
  cv_.notify_one();
}

}  // namespace corvane
