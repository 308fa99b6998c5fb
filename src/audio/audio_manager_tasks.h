#pragma once
// The manager's background tasks (end watchers, fades): plain threads that it can
// join when it shuts down. Finished threads are reaped whenever a new one starts,
// so a long run does not pile up thread objects.
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace corvane {

class AudioTaskGroup {
 public:
  AudioTaskGroup() = default;
  AudioTaskGroup(const AudioTaskGroup&) = delete;
  AudioTaskGroup& operator=(const AudioTaskGroup&) = delete;
  ~AudioTaskGroup() { joinAll(); }

  void spawn(std::function<void()> body) {
    std::list<Task> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto current = it++;
        if (current->done->load()) finished.splice(finished.end(), tasks_, current);
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back(Task{std::thread([body = std::move(body), done] {
                              body();
                              done->store(true);
                            }),
                            done});
    }
    for (auto& task : finished) task.thread.join();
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
