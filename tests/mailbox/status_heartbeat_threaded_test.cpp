// The heartbeat loop on its own thread against real folders and real inotify: an inbox
// that nobody opens stops being rewritten (relayed messages still reach it), one that
// is read keeps its heartbeat every tick, and opening a paused inbox brings a fresh
// heartbeat at once.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/log.h"
#include "common/run_flag.h"
#include "common/wait_group.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/status_heartbeat.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::readText;
using testing::TempDir;
using testing::waitUntil;

// The loop's ticks as the test thread sees them.
class TickLog {
 public:
  void add(const std::vector<bool>& sent) {
    {
      std::lock_guard lock(mu_);
      ticks_.push_back(sent);
    }
    cv_.notify_all();
  }
  /// Which mods tick `index` (0: the first heartbeat) sent to, once it has happened.
  std::vector<bool> waitFor(size_t index) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ticks_.size() > index; });
    return ticks_[index];
  }
  size_t count() {
    std::lock_guard lock(mu_);
    return ticks_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::vector<bool>> ticks_;
};

// The loop on a thread of its own, stopped and joined when the object goes.
class RunningLoop {
 public:
  RunningLoop(std::vector<MonitoredMod> mods, HeartbeatOptions options) : mods_(std::move(mods)) {
    options.afterTick = [this](const std::vector<bool>& sent) { ticks.add(sent); };
    group_.add();
    thread_ = std::thread([this, options] { broadcastBridgeStatusLoop(mods_, group_, source_, running_, options); });
  }
  ~RunningLoop() {
    running_ = false;
    thread_.join();
  }
  /// Clears the run flag; true when the loop ended within `bound`.
  bool stoppedWithin(std::chrono::milliseconds bound) {
    running_ = false;
    return group_.waitFor(bound);
  }
  TickLog ticks;

 private:
  const std::vector<MonitoredMod> mods_;
  const BridgeStatusSource source_{"run-1", nullptr};
  RunFlag running_{true};
  WaitGroup group_;
  std::thread thread_;
};

MonitoredMod modIn(const std::string& folder) { return MonitoredMod{"Mod", folder, folder}; }

// What lstat tells of the inbox; looking does not open it.
std::string inboxIdentity(const std::string& folder) {
  struct stat st {};
  if (::lstat((folder + "/inbox.json").c_str(), &st) != 0) return "missing";
  return std::to_string(st.st_ino) + "/" + std::to_string(st.st_size) + "/" + std::to_string(st.st_mtim.tv_sec) +
         "." + std::to_string(st.st_mtim.tv_nsec);
}

// The newest "bridge_status_id" in the inbox (this read opens it), 0 for none.
int64_t newestHeartbeat(const std::string& inboxText) {
  int64_t newest = 0;
  auto inbox = json::parse(inboxText);
  if (!inbox || !inbox->is_array()) return 0;
  for (const auto& message : *inbox) {
    if (message.value("channel", "") == "corvane_status") {
      newest = std::max(newest, message.value("bridge_status_id", int64_t{0}));
    }
  }
  return newest;
}

TEST(StatusHeartbeatThreaded, AnInboxNobodyOpensPausesAndAnOpenBringsAFreshHeartbeat) {
  TempDir unread;
  TempDir read;
  HeartbeatOptions options;
  options.period = 50ms;
  options.idleAfter = 1s;
  RunningLoop loop({modIn(unread.path()), modIn(read.path())}, options);

  // The read inbox is opened after every tick; the other is left alone until it pauses.
  size_t tick = 0;
  for (;; ++tick) {
    const std::vector<bool> sent = loop.ticks.waitFor(tick);
    ASSERT_TRUE(sent[1]) << "tick " << tick;
    readText(read / "inbox.json");
    if (!sent[0]) break;
    ASSERT_LT(tick, 400u) << "the unread inbox never paused";
  }
  ASSERT_GT(tick, 0u) << "the first heartbeat goes to every mod";

  // Relayed messages still reach the paused inbox, and wake nothing.
  mergeIntoInbox(unread.path(), R"([{"bridge_event_id":77,"channel":"chat"}])");
  const std::string identity = inboxIdentity(unread.path());
  for (size_t more = tick + 1; more <= tick + 5; ++more) {
    const std::vector<bool> sent = loop.ticks.waitFor(more);
    EXPECT_FALSE(sent[0]) << "tick " << more;
    EXPECT_TRUE(sent[1]) << "tick " << more;
    readText(read / "inbox.json");
  }
  EXPECT_EQ(inboxIdentity(unread.path()), identity) << "a paused inbox is not rewritten";

  // A reader opens it: it finds the message and the heartbeat written before the
  // pause, and a fresh heartbeat follows at once.
  const std::string firstRead = readText(unread / "inbox.json");
  EXPECT_NE(firstRead.find("\"bridge_event_id\":77"), std::string::npos) << firstRead;
  const int64_t beforePause = newestHeartbeat(firstRead);
  EXPECT_GT(beforePause, 0) << firstRead;
  ASSERT_TRUE(waitUntil([&] { return inboxIdentity(unread.path()) != identity; }, 10s));
  const std::string nextRead = readText(unread / "inbox.json");
  EXPECT_GT(newestHeartbeat(nextRead), beforePause) << nextRead;
  EXPECT_NE(nextRead.find("\"bridge_event_id\":77"), std::string::npos) << nextRead;
}

// With every inbox paused the loop has nothing to tick for: it sleeps until a reader
// opens one (which brings a fresh heartbeat at once) or the run ends (which ends it at
// once, however long the period).
TEST(StatusHeartbeatThreaded, WithEveryInboxPausedOnlyAReaderOrTheEndOfTheRunWakesTheLoop) {
  TempDir folder;
  HeartbeatOptions options;
  options.period = 50ms;
  options.idleAfter = 300ms;
  RunningLoop loop({modIn(folder.path())}, options);
  size_t tick = 0;
  while (loop.ticks.waitFor(tick)[0]) ++tick;
  const size_t pausedAt = tick;
  const std::string identity = inboxIdentity(folder.path());
  std::this_thread::sleep_for(400ms);  // eight periods
  // One tick may follow the folder check (every ten periods).
  EXPECT_LE(loop.ticks.count(), pausedAt + 2) << "ticks while every inbox was paused";
  EXPECT_EQ(inboxIdentity(folder.path()), identity);

  const int64_t beforePause = newestHeartbeat(readText(folder / "inbox.json"));
  ASSERT_TRUE(waitUntil([&] { return inboxIdentity(folder.path()) != identity; }, 10s));
  EXPECT_GT(newestHeartbeat(readText(folder / "inbox.json")), beforePause);
  size_t next = pausedAt + 1;
  while (!loop.ticks.waitFor(next)[0] && next < pausedAt + 20) ++next;
  EXPECT_TRUE(loop.ticks.waitFor(next)[0]) << "the ticks go on once a reader came";
}

TEST(StatusHeartbeatThreaded, TheEndOfTheRunEndsTheWaitForTheNextTick) {
  TempDir folder;
  HeartbeatOptions options;
  options.period = std::chrono::hours(1);
  options.idleAfter = 300ms;
  RunningLoop loop({modIn(folder.path())}, options);
  loop.ticks.waitFor(0);
  EXPECT_TRUE(loop.stoppedWithin(5s));
}

TEST(StatusHeartbeatThreaded, AFolderThatCannotBeWatchedGetsEveryHeartbeat) {
  TempDir root;
  const std::string missing = root / "not-yet";
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogObserverForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
  });
  {
    HeartbeatOptions options;
    options.period = 20ms;
    options.idleAfter = 100ms;
    RunningLoop loop({modIn(missing)}, options);
    // Ten ticks beyond the idle time, every one of them for the unwatched mod.
    for (size_t tick = 0; tick < 15; ++tick) EXPECT_TRUE(loop.ticks.waitFor(tick)[0]) << "tick " << tick;
  }
  setLogObserverForTesting(nullptr);
  std::lock_guard lock(linesMutex);
  size_t told = 0;
  for (const auto& line : lines) {
    if (line.find("Sender: Status heartbeat goes each second to every mod whose folder cannot be watched") !=
        std::string::npos) {
      ++told;
      EXPECT_NE(line.find(missing), std::string::npos) << line;
    }
  }
  EXPECT_EQ(told, 1u);
}

}  // namespace
}  // namespace corvane
