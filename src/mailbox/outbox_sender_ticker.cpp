#include "mailbox/outbox_sender_ticker.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kOutboxTick = 25ms;

// Everything that can change what the folder's outbox holds.
constexpr uint32_t kWatchedEvents = IN_MODIFY | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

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
    if (inotify_ < 0) inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    // The same folder watched twice gets the same descriptor; the mask is the same.
    if (inotify_ >= 0) tick->watch_ = ::inotify_add_watch(inotify_, tick->folder_.c_str(), kWatchedEvents);
    ticks_.push_back(tick);
    if (!threadRunning_) {
      threadRunning_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

  void remove(OutboxTick* tick) {
    std::lock_guard lock(mu_);
    ticks_.erase(std::remove(ticks_.begin(), ticks_.end(), tick), ticks_.end());
    const int watch = tick->watch_;
    bool shared = std::any_of(ticks_.begin(), ticks_.end(), [&](OutboxTick* other) { return other->watch_ == watch; });
    if (watch >= 0 && !shared) ::inotify_rm_watch(inotify_, watch);
  }

 private:
  void run() {
    auto next = std::chrono::steady_clock::now() + kOutboxTick;
    while (true) {
      std::this_thread::sleep_until(next);
      {
        std::lock_guard lock(mu_);
        if (ticks_.empty()) {
          threadRunning_ = false;
          return;
        }
        readChanges();
        for (OutboxTick* tick : ticks_) tick->onTick();
      }
      // Ticks missed while the machine was busy are dropped; the phase is kept.
      next += kOutboxTick;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next += ((now - next) / kOutboxTick + 1) * kOutboxTick;
    }
  }

  // Hands every pending change to the senders it concerns. Called with mu_ held.
  void readChanges() {
    if (inotify_ < 0) return;
    alignas(inotify_event) char buffer[16384];
    while (true) {
      ssize_t n = ::read(inotify_, buffer, sizeof buffer);
      if (n <= 0) return;  // EAGAIN: nothing more
      for (ssize_t at = 0; at < n;) {
        inotify_event event;
        std::memcpy(&event, buffer + at, sizeof event);
        const char* name = buffer + at + sizeof event;
        at += static_cast<ssize_t>(sizeof event + event.len);
        if (event.mask & IN_Q_OVERFLOW) {
          for (OutboxTick* tick : ticks_) tick->onChange();
          continue;
        }
        for (OutboxTick* tick : ticks_) {
          // Events on the folder itself carry no name; those of other files are not ours.
          if (tick->watch_ == event.wd && (event.len == 0 || tick->fileName_ == name)) tick->onChange();
        }
      }
    }
  }

  std::mutex mu_;
  std::vector<OutboxTick*> ticks_;
  int inotify_ = -1;
  bool threadRunning_ = false;
};

OutboxTick::OutboxTick(std::string folder, std::string fileName, const std::atomic<bool>& running)
    : folder_(std::move(folder)), fileName_(std::move(fileName)), running_(running) {
  OutboxTicker::instance().add(this);
}

OutboxTick::~OutboxTick() { OutboxTicker::instance().remove(this); }

bool OutboxTick::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return tickPending_; });
  tickPending_ = false;
  changedDuringPass_ = false;
  return running_.load();
}

void OutboxTick::idleUntilChanged() {
  std::lock_guard lock(mu_);
  idle_ = watch_ >= 0 && !changedDuringPass_;
}

void OutboxTick::busy() {
  std::lock_guard lock(mu_);
  idle_ = false;
}

void OutboxTick::onChange() {
  std::lock_guard lock(mu_);
  changedDuringPass_ = true;
  idle_ = false;
}

void OutboxTick::onTick() {
  std::unique_lock lock(mu_);
  if (idle_ && running_.load()) return;
  tickPending_ = true;
  lock.unlock();
  cv_.notify_one();
}

}  // namespace corvane
