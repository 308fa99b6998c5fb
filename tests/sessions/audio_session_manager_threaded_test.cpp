// The session manager under concurrent callers: status writes from many threads leave
// one complete and the newest snapshot in the file; armed starts firing on the real
// timer thread race with stops, reschedules and the manager's end without harm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../audio/audio_manager_fakes.h"
#include "common/clock.h"
#include "common/json.h"
#include "common/run_flag.h"
#include "sessions/audio_session_manager.h"
#include "sessions/timer_queue.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::kBytesPerSecond;
using testing::readText;
using testing::TempDir;

constexpr const char* kCode = "ABCDE-12345";

struct ThreadedRig {
  explicit ThreadedRig(TimerQueuePtr timerQueue) {
    mod.Name = "ModA";
    mod.ModRootPath = dir / "mods/ModA";
    mod.DynamicDataPath = dir / "data/ModA";
    std::filesystem::create_directories(mod.ModRootPath + "/data_static");
    std::filesystem::create_directories(dir / "files");
    std::filesystem::copy_file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_440hz_1500ms.mp3",
                               assetPath());
    decoder.add(assetPath(), kBytesPerSecond);
    assetHash = *hashFileSHA256(assetPath());
    audio = std::make_unique<AudioManager>(AudioManagerOptions{decoder.loader(), outputs.factory(), audioClock});
    AudioSessionDeps deps;
    deps.callService = [](const std::string&, const json::Value&) {
      return ServiceCallResult{json::Value::object(), std::nullopt};
    };
    deps.audio = audio.get();
    deps.timers = std::move(timerQueue);
    deps.loadPcm = decoder.loader();
    deps.filesDir = dir / "files";
    deps.startLeadMs = 20;
    manager = std::make_unique<AudioSessionManager>(std::move(deps));
    EXPECT_FALSE(manager->initialize({mod}).has_value());
  }
  std::string assetPath() const { return mod.ModRootPath + "/data_static/beat.mp3"; }
  AudioSessionTrack record(const std::string& id, int64_t startInMs) {
    AudioSessionTrack t;
    t.TrackID = id;
    t.AssetID = "beat.mp3";
    t.RelativePath = "beat.mp3";
    t.AssetHash = assetHash;
    t.StartAtMs = unixMillis() + startInMs;
    return t;
  }

  TempDir dir;
  MonitoredMod mod;
  std::string assetHash;
  testing::FakeDecoder decoder;
  testing::FakeOutputFactory outputs;
  std::shared_ptr<testing::FakeClock> audioClock = std::make_shared<testing::FakeClock>();
  std::unique_ptr<AudioManager> audio;
  std::unique_ptr<AudioSessionManager> manager;  // last: goes first
};

// A manager that only follows its configuration file: its service calls answer empty
// and record the code of every join.
struct ConfigLoopRig {
  ConfigLoopRig() { std::filesystem::create_directories(dir / "files"); }

  AudioSessionDeps deps(std::chrono::milliseconds loopInterval) {
    AudioSessionDeps made;
    made.callService = [this](const std::string& service, const json::Value& payload) {
      if (service == "corvane.audio_session.join") {
        std::lock_guard lock(mu);
        joins.push_back(payload.value("session_code", ""));
      }
      return ServiceCallResult{json::Value::object(), std::nullopt};
    };
    made.audio = &audio;
    made.loadPcm = decoder.loader();
    made.filesDir = dir / "files";
    made.loopInterval = loopInterval;
    return made;
  }
  /// Puts a configuration for client mode with kCode in place, as one rename.
  void renameClientConfigIn() {
    testing::writeText(configPath + ".new", R"({"mode": "client", "join_code": "abcde-12345"})");
    ASSERT_EQ(std::rename((configPath + ".new").c_str(), configPath.c_str()), 0);
  }
  bool joinedTheCode() {
    return testing::waitUntil([&] {
      std::lock_guard lock(mu);
      return std::find(joins.begin(), joins.end(), kCode) != joins.end();
    });
  }

  TempDir dir;
  const std::string configPath = dir / "files/audio_sync_config.json";
  std::mutex mu;
  std::vector<std::string> joins;
  testing::FakeDecoder decoder;
  testing::FakeOutputFactory outputs;
  AudioManager audio{AudioManagerOptions{decoder.loader(), outputs.factory(), std::make_shared<testing::FakeClock>()}};
};

// A FIFO under the configuration file's name used to block the start-up in open() for
// good (nothing after "Config loaded" ran), or the loop once it appeared later. Now the
// start-up goes on with no configuration, the loop keeps running, and a good file put
// in its place is followed: here into client mode, with a join of its code.
TEST(AudioSessionManagerThreadedTest, FifoConfigNeitherBlocksStartUpNorTheLoopAndAGoodFileIsFollowedLater) {
  ConfigLoopRig rig;
  ASSERT_EQ(::mkfifo(rig.configPath.c_str(), 0644), 0);
  RunFlag running{true};  // outlives the manager, whose loop reads it
  AudioSessionManager manager(rig.deps(10ms));

  auto initialized = std::async(std::launch::async, [&] { return manager.initialize({}); });
  if (initialized.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "initialize blocked on the FIFO";
    int writer = ::open(rig.configPath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  ASSERT_FALSE(initialized.get().has_value());
  manager.start(running);

  rig.renameClientConfigIn();
  EXPECT_TRUE(rig.joinedTheCode());
  EXPECT_EQ(manager.selectedMode(), "client");
  running = false;
}

// Between passes the loop sleeps; a change of the configuration file starts a pass at
// once, and the end of the run ends the sleep at once, however long it was to last.
TEST(AudioSessionManagerThreadedTest, BetweenPassesAConfigChangeOrTheEndOfTheRunWakesTheLoop) {
  ConfigLoopRig rig;
  RunFlag running{true};
  auto manager = std::make_unique<AudioSessionManager>(rig.deps(std::chrono::hours(1)));
  ASSERT_FALSE(manager->initialize({}).has_value());
  manager->start(running);

  rig.renameClientConfigIn();
  EXPECT_TRUE(rig.joinedTheCode());

  running = false;
  const auto stopping = std::chrono::steady_clock::now();
  manager.reset();  // joins the loop
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
}

TEST(AudioSessionManagerThreadedTest, TheStatusFileAlwaysHoldsOneCompleteSnapshotAndEndsWithTheNewest) {
  ThreadedRig rig(std::make_shared<ManualTimerQueue>(0));
  const std::string statusPath = rig.manager->statusPath();
  std::atomic<bool> writing{true};
  std::atomic<int> unreadable{0};
  std::thread reader([&] {
    while (writing.load()) {
      const std::string text = readText(statusPath);
      if (!json::parse(text)) ++unreadable;
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 40; ++i) {
        rig.manager->setLastError("writer " + std::to_string(w) + " step " + std::to_string(i));
        (void)rig.manager->bridgeStatusSnapshot();
      }
    });
  }
  for (auto& t : writers) t.join();
  writing.store(false);
  reader.join();
  EXPECT_EQ(unreadable.load(), 0);
  auto status = json::parse(readText(statusPath));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["last_error"], rig.manager->lastError());
}

TEST(AudioSessionManagerThreadedTest, ArmedStartsRaceWithStopsReschedulesAndTheManagersEnd) {
  auto queue = newSystemTimerQueue();
  for (int round = 0; round < 2; ++round) {
    ThreadedRig rig(queue);
    std::atomic<bool> stopping{false};
    std::thread stopper([&] {
      while (!stopping.load()) {
        for (int i = 0; i < 4; ++i) rig.manager->stopTrackPlayback(kCode, "t" + std::to_string(i));
        std::this_thread::sleep_for(1ms);
      }
    });
    for (int step = 0; step < 12; ++step) {
      for (int i = 0; i < 4; ++i) rig.manager->scheduleTrackPlayback(kCode, rig.record("t" + std::to_string(i), 25));
      std::this_thread::sleep_for(2ms);
    }
    stopping.store(true);
    stopper.join();
    for (int i = 0; i < 4; ++i) rig.manager->stopTrackPlayback(kCode, "t" + std::to_string(i));
    EXPECT_EQ(rig.manager->scheduledCount(), 0u);
    // Starts still armed on the shared queue when the manager goes must not reach it
    // (the sanitizers watch); those that fired first simply played.
    for (int i = 0; i < 4; ++i) rig.manager->scheduleTrackPlayback(kCode, rig.record("late" + std::to_string(i), 40));
    rig.manager.reset();
    std::this_thread::sleep_for(100ms);
  }
}

}  // namespace
}  // namespace corvane
