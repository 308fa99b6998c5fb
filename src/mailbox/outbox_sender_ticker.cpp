#include "mailbox/outbox_sender_ticker.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kOutboxTick = 25ms;

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

long millisBefore(const timespec& now, const timespec& then) {
  return (now.tv_sec - then.tv_sec) * 1000 + (now.tv_nsec - then.tv_nsec) / 1000000;
}

}  // namespace

std::optional<FileSignature> FileSignature::of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileSignature{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

bool FileSignature::quietFor(long quietMillis) const {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return millisBefore(now, modified) >= quietMillis && millisBefore(now, changed) >= quietMillis;
}

bool FileSignature::operator==(const FileSignature& other) const {
  return device == other.device && inode == other.inode && size == other.size && sameTime(modified, other.modified) &&
         sameTime(changed, other.changed);
}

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
    ticks_.push_back(tick);
    if (!threadRunning_) {
      threadRunning_ = true;
      std::thread([this] { run(); }).detach();
    }
  }

  void remove(OutboxTick* tick) {
    std::lock_guard lock(mu_);
    ticks_.erase(std::remove(ticks_.begin(), ticks_.end(), tick), ticks_.end());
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
        for (OutboxTick* tick : ticks_) tick->onTick();
      }
      // Ticks missed while the machine was busy are dropped; the phase is kept.
      next += kOutboxTick;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next += ((now - next) / kOutboxTick + 1) * kOutboxTick;
    }
  }

  std::mutex mu_;
  std::vector<OutboxTick*> ticks_;
  bool threadRunning_ = false;
};

OutboxTick::OutboxTick(std::string outboxPath, const std::atomic<bool>& running)
    : outboxPath_(std::move(outboxPath)), running_(running) {
  OutboxTicker::instance().add(this);
}

OutboxTick::~OutboxTick() { OutboxTicker::instance().remove(this); }

bool OutboxTick::wait() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return tickPending_; });
  tickPending_ = false;
  return running_.load();
}

void OutboxTick::idleUntilChanged(const FileSignature& signature) {
  std::lock_guard lock(mu_);
  idleSignature_ = signature;
}

void OutboxTick::busy() {
  std::lock_guard lock(mu_);
  idleSignature_.reset();
}

void OutboxTick::onTick() {
  std::unique_lock lock(mu_);
  if (idleSignature_ && running_.load()) {
    // The stat runs under this sender's own lock only; the sender is asleep.
    auto now = FileSignature::of(outboxPath_);
    if (now && *now == *idleSignature_) return;
    idleSignature_.reset();
  }
  tickPending_ = true;
  lock.unlock();
  cv_.notify_one();
}

}  // namespace corvane
