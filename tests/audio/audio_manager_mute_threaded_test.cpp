// Mute wins every race: a volume change, a fade step or a track being opened that
// runs into SetMuted(true) never leaves a stream audible while muted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <thread>

#include "audio_manager_fakes.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

// Mutes from another thread while the calling thread sits between deciding on a volume
// and storing it. Waits a little for the mute to go through (it may not: the caller may
// hold what the mute needs), never for ever.
std::shared_future<bool> muteDuring(AudioManager& manager) {
  std::shared_future<bool> muting = std::async(std::launch::async, [&manager] { return manager.SetMuted(true); });
  muting.wait_for(milliseconds(200));
  return muting;
}

struct Race {
  const char* name;
  // Arranges for `muteDuring` to run inside the raced operation, then runs it.
  std::function<void(FakeAudioRig&, std::shared_future<bool>&)> run;
};

const Race kRaces[] = {
    {"volume change",
     [](FakeAudioRig& rig, std::shared_future<bool>& muting) {
       ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, true, false, 0.3, 0, std::nullopt));
       rig.outputs.last()->beforeNextAudibleVolume([&] { muting = muteDuring(*rig.manager); });
       ASSERT_FALSE(rig.manager->SetVolume("a", 0.8));
     }},
    {"fade step",
     [](FakeAudioRig& rig, std::shared_future<bool>& muting) {
       ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, true, false, 0.2, 0, std::nullopt));
       auto out = rig.outputs.last();
       std::atomic<bool> raced{false};
       out->beforeNextAudibleVolume([&] {
         muting = muteDuring(*rig.manager);
         raced = true;
       });
       ASSERT_FALSE(rig.manager->FadeIn("a", 40, 1.0));
       const auto step = rig.clock->start() + milliseconds(40);
       ASSERT_TRUE(rig.clock->waitForSleeper(step));
       rig.clock->advanceTo(step);  // the last step: nothing after it would mend a lost race
       ASSERT_TRUE(waitUntil([&] { return raced.load(); }));
     }},
    {"track being opened",
     [](FakeAudioRig& rig, std::shared_future<bool>& muting) {
       rig.outputs.beforeNextAudibleOpen([&] { muting = muteDuring(*rig.manager); });
       ASSERT_FALSE(rig.manager->Play("a", rig.kTwoSeconds, true, false, 0.9, 0, std::nullopt));
     }},
};

void PrintTo(const Race& race, std::ostream* os) { *os << race.name; }

class MuteRace : public ::testing::TestWithParam<Race> {};

TEST_P(MuteRace, MuteHasTheLastWord) {
  FakeAudioRig rig;
  std::shared_future<bool> muting;
  GetParam().run(rig, muting);
  ASSERT_TRUE(muting.valid()) << "the race was not run";
  EXPECT_TRUE(muting.get());
  EXPECT_TRUE(rig.manager->IsMuted());
  auto out = rig.outputs.last();
  EXPECT_TRUE(waitUntil([&] { return out->volume() == 0; }, std::chrono::seconds(2)))
      << "still audible while muted at " << out->volume();
  // The owner's volume is kept: unmuting brings it back.
  rig.manager->SetMuted(false);
  EXPECT_GT(out->volume(), 0);
}

INSTANTIATE_TEST_SUITE_P(Races, MuteRace, ::testing::ValuesIn(kRaces), [](const auto& info) {
  std::string name = info.param.name;
  for (auto& c : name) c = c == ' ' ? '_' : c;
  return name;
});

// Many threads change volumes, fade, replace tracks and toggle mute at once; whatever
// the interleaving, once mute is set every stream in the table is silent.
TEST(MuteRaceStress, EveryStreamIsSilentOnceMuted) {
  FakeDecoder decoder;
  decoder.add("/music/loop.mp3", kBytesPerSecond);
  FakeOutputFactory outputs;
  AudioManager manager(AudioManagerOptions{decoder.loader(), outputs.factory(), nullptr, milliseconds(1),
                                           milliseconds(100)});
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  for (const auto& key : keys) ASSERT_FALSE(manager.Play(key, "/music/loop.mp3", true, false, 1.0, 0, std::nullopt));

  for (int round = 0; round < 8; ++round) {
    manager.SetMuted(false);
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        std::mt19937 random(static_cast<unsigned>(round * 7 + t));
        for (int i = 0; i < 40; ++i) {
          const auto& key = keys[random() % keys.size()];
          const double volume = 0.1 + (random() % 90) / 100.0;
          switch ((t + i) % 3) {
            case 0: (void)manager.SetVolume(key, volume); break;
            case 1: (void)manager.FadeIn(key, 3, volume); break;
            default: (void)manager.Play(key, "/music/loop.mp3", true, false, volume, 0, std::nullopt); break;
          }
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) manager.ToggleMuted();
      manager.SetMuted(true);
    });
    for (auto& thread : threads) thread.join();
    ASSERT_TRUE(manager.IsMuted());
    // Fades still step after this; each step now lands at 0.
    std::this_thread::sleep_for(milliseconds(10));
    for (const auto& out : outputs.all()) {
      if (out->stopped()) continue;
      ASSERT_EQ(out->volume(), 0) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace corvane::testing
