#pragma once
// The manager's background tasks (end watchers, fades): plain threads that it can
// join when it shuts down. Finished threads are reaped whenever a new one starts,
// so a long run does not pile up thread objects.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/log.h"

namespace corvane {

class AudioTaskGroup {
 public:
  AudioTaskGroup() = default;
  AudioTaskGroup(const AudioTaskGroup&) = delete;
  AudioTaskGroup& operator=(const AudioTaskGroup&) = delete;
  ~AudioTaskGroup() { joinAll(); }

  /// Runs `body` on a thread of its own; false when no thread could be started. An
  /// exception that leaves `body` is logged and ends that task only.
  bool spawn(std::function<void()> body) {
    std::list<Task> finished;
    bool started = true;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto current = it++;
        if (current->done->load()) finished.splice(finished.end(), tasks_, current);
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      try {
        tasks_.push_back(Task{std::thread([body = std::move(body), done] {
                                try {
                                  body();
                                } catch (const std::exception& e) {
                                  logf("Audio: Background task failed: {}\n", e.what());
                                } catch (...) {
                                  logf("Audio: Background task failed\n");
                                }
                                done->store(true);
                              }),
                              done});
      } catch (const std::system_error& e) {
        started = false;
        logf("Audio: Cannot start a background task: {}\n", e.what());
      }
    }
    for (auto& task : finished) task.thread.join();
    return started;
  }

  /// Waits for every task, including ones started while waiting. Never call it from a task.
  void joinAll() {
    while (true) {
      std::list<Task> running;
      {
        std::lock_guard lock(mu_);
        running.swap(tasks_);
      }
      if (running.empty()) return;
      for (auto& task : running) task.thread.join();
    }
  }

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace corvane
