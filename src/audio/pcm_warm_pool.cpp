/*
 * Warms decoded audio in the background on up to `options.workers` detached threads. `enqueue`
 * appends a path to a bounded queue, skips a path already queued or in progress, and starts a
 * worker while fewer than the limit run. Workers share one State through shared_ptr copies, take
 * paths in queue order, and run `work` without the lock. A worker ends after `idleExit` with
 * nothing queued, or on stop. The process-wide pool passes each path to warmPCMDataInto with the
 * process cache.
 */
#include "audio/pcm_warm_pool.h"

#include <sys/resource.h>
#include <unistd.h>

#include <system_error>
#include <thread>
#include <utility>

#include "audio/pcm.h"
#include "audio/pcm_cache.h"
#include "common/debug_switch.h"
#include "common/log.h"

namespace corvane {

// Each worker holds its own shared_ptr to this State, so it never reads the pool object itself.
struct PcmWarmPool::State {
  std::function<void(const std::string&)> work;
  PcmWarmPoolOptions options;

  std::mutex mu;  // a leaf, like the cache's: work runs without it
  std::condition_variable wake;  // a path was queued, or stop
  std::condition_variable idle;  // a path was finished, or a worker ended
  std::deque<std::string> queue;
  std::set<std::string> known;  // queued or in progress: a second warm-up is a no-op
  size_t running = 0;
  bool stopped = false;
};

PcmWarmPool::PcmWarmPool(std::function<void(const std::string&)> work, PcmWarmPoolOptions options)
    : state_(std::make_shared<State>()) {
  state_->work = std::move(work);
  state_->options = options;
}

// `stop` drops the queue first, so the wait only covers paths already being worked on, and each of
// those finishes its work before `running` reaches 0.
PcmWarmPool::~PcmWarmPool() {
  stop();
  std::unique_lock lock(state_->mu);
  state_->idle.wait(lock, [this] { return state_->running == 0; });
}

bool PcmWarmPool::enqueue(const std::string& audioPath) {
  // A path that is empty or only whitespace is refused before the lock is taken.
  if (audioPath.find_first_not_of(" \t\n\r\f\v") == std::string::npos) return false;
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  // A false return covers a stopped pool, a path already known, and a full queue alike, and in
  // each of those cases nothing is queued.
  if (s.stopped || s.known.contains(audioPath) || s.queue.size() >= s.options.capacity) return false;
  s.queue.push_back(audioPath);
  s.known.insert(audioPath);
  if (s.running < s.options.workers) {
    try {
      // The worker gets a copy of the shared_ptr, and `running` only grows once the thread has
      // really started, so a failed start never counts as a worker.
      std::thread([state = state_] { runWorker(state); }).detach();
      ++s.running;
    } catch (const std::system_error& e) {
      // The path stays queued: a running worker or the next warm-up's picks it up.
      logf("Audio: Cannot start a background decode of {}: {}\n", audioPath, e.what());
    }
  }
  s.wake.notify_one();
  return true;
}

void PcmWarmPool::runWorker(const std::shared_ptr<State>& state) {
  // Per thread on Linux: only this worker yields, the process keeps its priority.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), state->options.niceness);
  std::unique_lock lock(state->mu);
  for (;;) {
    // The wait ends at `idleExit` even with nothing queued; the worker then ends, and a later
    // `enqueue` starts a new one.
    state->wake.wait_for(lock, state->options.idleExit, [&] { return state->stopped || !state->queue.empty(); });
    if (state->stopped || state->queue.empty()) break;
    std::string path = std::move(state->queue.front());
    state->queue.pop_front();
    // The lock is released during `work`, so enqueuing and the other workers go on while a file
    // decodes.
    lock.unlock();
    state->work(path);
    lock.lock();
    // The path is forgotten only after its work ends, so a warm-up of the same path asked during
    // its decode is a no-op.
    state->known.erase(path);
    state->idle.notify_all();
  }
  --state->running;
  state->idle.notify_all();
}

void PcmWarmPool::stop() {
  std::lock_guard lock(state_->mu);
  state_->stopped = true;
  for (const auto& path : state_->queue) state_->known.erase(path);
  state_->queue.clear();
  state_->wake.notify_all();
  state_->idle.notify_all();
}

// This counts the paths still queued plus the ones being worked on.
size_t PcmWarmPool::pending() {
  std::lock_guard lock(state_->mu);
  return state_->known.size();
}

size_t PcmWarmPool::workers() {
  std::lock_guard lock(state_->mu);
  return state_->running;
}

// Returns true once nothing is queued or in progress, and false if the deadline comes first; it is
// woken each time a path finishes.
bool PcmWarmPool::waitIdle(std::chrono::milliseconds deadline) {
  std::unique_lock lock(state_->mu);
  return state_->idle.wait_for(lock, deadline, [this] { return state_->known.empty(); });
}

PcmWarmPool& audioWarmPool() {
  // The pool is created on first use and never deleted, so its destructor never runs or waits for
  // workers.
  static PcmWarmPool* const pool = new PcmWarmPool([](const std::string& audioPath) {
    auto failure = warmPCMDataInto(audioDecodeCache(), audioPath);
    if (failure && isDebug) logf("Audio: Warm cache failed for {}: {}\n", audioPath, failure->message);
  });
  return *pool;
}

// The result of `enqueue` is dropped: a refused path is simply not warmed.
void warmPCMData(const std::string& audioPath) { audioWarmPool().enqueue(audioPath); }

}  // namespace corvane
