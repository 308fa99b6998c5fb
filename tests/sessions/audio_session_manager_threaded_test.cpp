// The session manager under concurrent callers: status writes from many threads leave
// one complete and the newest snapshot in the file; armed starts firing on the real
// timer thread race with stops, reschedules and the manager's end without harm.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "../audio/audio_manager_fakes.h"
#include "common/clock.h"
#include "common/json.h"
#include "sessions/audio_session_manager.h"
#include "sessions/timer_queue.h"
#include "temp_dir.h"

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
    deps.warmPcm = [](const std::string&) {};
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
