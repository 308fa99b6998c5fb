#include "mailbox/inbox_delivery.h"

#include <exception>
#include <utility>

#include "common/log.h"
#include "mailbox/mailbox_files.h"

namespace corvane {

InboxDelivery::InboxDelivery(std::vector<MonitoredMod> mods, MergedHook merged)
    : mods_(std::move(mods)), merged_(std::move(merged)), thread_([this] { run(); }) {}

InboxDelivery::~InboxDelivery() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
}

void InboxDelivery::handOver(std::vector<std::string> events, const ReceiveCursor& after) {
  {
    std::lock_guard lock(mutex_);
    for (auto& event : events) queued_.push_back(std::move(event));
    // What an inbox could not keep need not wait in memory either.
    const size_t limit = inboxBounds().maxMessages;
    if (queued_.size() > limit) {
      const size_t excess = queued_.size() - limit;
      queued_.erase(queued_.begin(), queued_.begin() + static_cast<std::ptrdiff_t>(excess));
      droppedQueued_ += excess;
    }
    queuedCursor_ = after;
    cursorQueued_ = true;
    ++handedOver_;
  }
  changed_.notify_all();
}

void InboxDelivery::waitMerged() {
  std::unique_lock lock(mutex_);
  const uint64_t target = handedOver_;
  changed_.wait(lock, [&] { return done_ >= target; });
}

void InboxDelivery::run() {
  std::unique_lock lock(mutex_);
  while (true) {
    changed_.wait(lock, [&] { return stopping_ || cursorQueued_; });
    if (!cursorQueued_) return;  // stopping, nothing left
    std::vector<std::string> events = std::move(queued_);
    queued_.clear();
    const ReceiveCursor cursor = queuedCursor_;
    cursorQueued_ = false;
    const size_t dropped = std::exchange(droppedQueued_, 0);
    const uint64_t through = handedOver_;
    lock.unlock();

    // Whatever one merge meets, the thread goes on: without it nothing reaches an inbox.
    try {
      if (dropped > 0) {
        logf("Receiver: Dropped {} received event(s) beyond the {} unread messages an inbox keeps.\n", dropped,
             inboxBounds().maxMessages);
      }
      if (!events.empty()) {
        // The raw events are already compact JSON, so encoding them cannot fail.
        // Read once for every mod.
        const InboxPayload payload = prepareInboxPayload(marshalRawMessages(events));
        for (const auto& mod : mods_) mergeIntoInbox(mod.DynamicDataPath, payload);
      }
      // Only now: a process killed before this line fetches these events again, and the
      // merge leaves out those an inbox already holds.
      if (merged_) merged_(cursor);
    } catch (const std::exception& error) {
      logf("Receiver: Unexpected error: {}\n", error.what());
    } catch (...) {
      logf("Receiver: Unexpected error: {}\n", "unknown exception");
    }

    lock.lock();
    done_ = through;
    changed_.notify_all();
  }
}

}  // namespace corvane
