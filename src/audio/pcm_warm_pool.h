#pragma once
// Warming the decode cache in the background: a small pool of low-priority worker
// threads over a bounded queue of paths, so that indexing hundreds of files neither
// starts hundreds of threads nor decodes one file twice.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace corvane {

struct PcmWarmPoolOptions {
  /// Worker threads at most. One decodes ~1 000× faster than real time: plenty.
  size_t workers = 1;
  /// Paths waiting at most; beyond it a warm-up is dropped (the play decodes instead).
  size_t capacity = 4096;
  /// Nice value of the workers: decoding ahead yields to the daemon's real work.
  int niceness = 10;
  /// A worker with nothing to do for this long ends; the next warm-up starts one again.
  std::chrono::milliseconds idleExit{2000};
};

class PcmWarmPool {
 public:
  /// `work` warms one path; it runs on a worker thread and must not throw.
  explicit PcmWarmPool(std::function<void(const std::string&)> work, PcmWarmPoolOptions options = {});
  /// Stops, then waits for the file in progress (the process-wide pool is never destroyed).
  ~PcmWarmPool();
  PcmWarmPool(const PcmWarmPool&) = delete;
  PcmWarmPool& operator=(const PcmWarmPool&) = delete;

  /// Queues `audioPath`. A blank path, one already queued or in progress, one past the
  /// queue's capacity and any after `stop` are no-ops (false).
  bool enqueue(const std::string& audioPath);
  /// Workers end after their current file; the queue is dropped, later warm-ups ignored.
  void stop();
  /// Paths queued or in progress.
  size_t pending();
  /// Worker threads running now.
  size_t workers();
  /// Waits until nothing is pending; false when `deadline` passed first.
  bool waitIdle(std::chrono::milliseconds deadline);

 private:
  struct State;
  static void runWorker(const std::shared_ptr<State>& state);
  std::shared_ptr<State> state_;
};

/// The pool behind `warmPCMData`: warms `audioDecodeCache()`, never destroyed, so its
/// detached workers never hold up the process's exit.
PcmWarmPool& audioWarmPool();

}  // namespace corvane
