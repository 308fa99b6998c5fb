#include "audio/writer_priority.h"

#include <dirent.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>

namespace corvane {

namespace {

// What libpulse names the thread of its threaded mainloop, one per simple-API stream.
constexpr const char* kLibpulseLoopThread = "threaded-ml";

std::vector<pid_t> threadsOfThisProcess() {
  std::vector<pid_t> tids;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (const long tid = std::strtol(entry->d_name, nullptr, 10); tid > 0) tids.push_back(static_cast<pid_t>(tid));
    }
    ::closedir(tasks);
  }
  std::sort(tids.begin(), tids.end());
  return tids;
}

std::string threadName(pid_t tid) {
  std::ifstream comm(fmt::format("/proc/self/task/{}/comm", tid));
  std::string name;
  std::getline(comm, name);
  return name;
}

bool threadRuns(pid_t tid) { return ::access(fmt::format("/proc/self/task/{}", tid).c_str(), F_OK) == 0; }

// What RealtimeKit's absence or refusal was, once: it holds for the rest of the run, so
// a desktop without it costs later tracks nothing, and one that refused is not asked
// at every start (it counts requests against a rate limit).
struct RefusalMemory {
  std::mutex mu;
  std::string why;
};

RefusalMemory& refusalMemory() {
  static RefusalMemory memory;
  return memory;
}

}  // namespace

void WriterPriority::forgetRealtimeKitAnswerForTesting() {
  std::lock_guard lock(refusalMemory().mu);
  refusalMemory().why.clear();
}

rlimit rttimeLimitWithin(rlimit current, rlim_t usecMax) {
  rlimit limited{};
  limited.rlim_max = std::min(current.rlim_max, usecMax);
  limited.rlim_cur = std::min(current.rlim_cur, limited.rlim_max);
  return limited;
}

WriterPriority WriterPriority::raiseThisThread(int wanted) {
  WriterPriority result;
  RealtimeOutcome& outcome = result.outcome_;
  outcome = raiseThisThreadToRealtime(wanted);
  if (outcome.raised || !outcome.notPermitted) return result;

  RefusalMemory& memory = refusalMemory();
  {
    std::lock_guard lock(memory.mu);
    if (!memory.why.empty()) {
      outcome.reason += memory.why;
      return result;
    }
  }
  auto remember = [&](std::string why) {
    std::lock_guard lock(memory.mu);
    memory.why = why;
    outcome.reason += why;
  };
  auto kit = lib::RealtimeKit::connect();
  if (!kit) {
    remember(fmt::format(" and no RealtimeKit ({})", kit.error().message));
    return result;
  }
  const int priority = std::min(wanted, kit->maxRealtimePriority());
  if (priority < 1 || kit->rttimeUsecMax() <= 0) {
    remember(fmt::format(" and RealtimeKit grants none (MaxRealtimePriority {}, RTTimeUSecMax {})",
                         kit->maxRealtimePriority(), kit->rttimeUsecMax()));
    return result;
  }
  // RealtimeKit refuses a process whose realtime threads could run unbounded. The limit
  // holds for the whole process: the kernel ends it when a realtime thread runs that
  // long (200 ms by default) without blocking. The writer and libpulse's thread block on
  // the server all the time.
  rlimit current{};
  if (::getrlimit(RLIMIT_RTTIME, &current) == 0) {
    const rlimit limited = rttimeLimitWithin(current, static_cast<rlim_t>(kit->rttimeUsecMax()));
    if ((limited.rlim_cur != current.rlim_cur || limited.rlim_max != current.rlim_max) &&
        ::setrlimit(RLIMIT_RTTIME, &limited) != 0) {
      outcome.reason += fmt::format(" and RLIMIT_RTTIME cannot be lowered for RealtimeKit ({})", std::strerror(errno));
      return result;
    }
  }
  if (auto refused = kit->makeThreadRealtime(::gettid(), priority)) {
    remember(fmt::format(" and RealtimeKit refused: {}", refused->describe()));
    return result;
  }
  outcome.raised = true;
  outcome.priority = priority;
  outcome.fromRealtimeKit = true;
  outcome.reason.clear();
  result.kit_ = std::move(*kit);
  result.threadsBefore_ = threadsOfThisProcess();
  return result;
}

Status WriterPriority::raiseStreamThreads() {
  if (!kit_) return std::nullopt;
  // The connection closes when this returns: the writer asks nothing more.
  std::optional<lib::RealtimeKit> kit = std::exchange(kit_, std::nullopt);
  int raised = 0;
  Status failure;
  for (pid_t tid : threadsOfThisProcess()) {
    if (std::binary_search(threadsBefore_.begin(), threadsBefore_.end(), tid)) continue;
    if (threadName(tid) != kLibpulseLoopThread) continue;
    // Another writer's stream may have started (and ended) meanwhile: raising its
    // thread too does no harm; only a refusal for a running thread counts.
    if (auto refused = kit->makeThreadRealtime(tid, outcome_.priority)) {
      if (threadRuns(tid)) failure = Error{fmt::format("RealtimeKit refused: {}", refused->describe())};
      continue;
    }
    ++raised;
  }
  if (failure) return failure;
  if (raised == 0) return Error{fmt::format("the stream started no thread named \"{}\"", kLibpulseLoopThread)};
  return std::nullopt;
}

}  // namespace corvane
