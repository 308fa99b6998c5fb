// The per-process bound on active tracks, against the recording stand-in of
// libpulse-simple: a mod starting looping ids one after another gets a clear error at
// the limit, and the tracks it already has keep playing.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "audio/audio_commands.h"
#include "common/json.h"
#include "fake_pulse/fake_pulse_run.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using testing::fakePulseBytesWritten;
using testing::waitUntil;

constexpr const char* kChildDone = "fake-pulse scenario finished";
const std::string kLimitError = "too many active audio tracks (at most 32); stop one before playing another";

struct ModRig {
  testing::TempDir root;
  MonitoredMod mod{"m", root / "mod", root / "data"};
  AudioManager manager;

  ModRig() {
    std::filesystem::create_directories(root / "mod/data_static");
    std::filesystem::create_directories(root / "data");
    std::filesystem::copy_file(std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_440hz_1500ms.mp3",
                               root / "mod/data_static/loop.mp3");
  }

  /// Plays a looping id and returns the "response" the mod got for it.
  json::Value play(const std::string& id) {
    auto command = json::parse(R"({"action":"play","path":"loop.mp3","loop":true,"sessionId":"s","id":")" + id +
                               R"(","req_id":")" + id + R"("})");
    EXPECT_FALSE(handleAudioCommand(manager, mod, *command));
    auto inbox = json::parse(testing::readText(mod.DynamicDataPath + "/inbox.json"));
    if (!inbox || !inbox->is_array()) return {};
    for (auto it = inbox->rbegin(); it != inbox->rend(); ++it) {
      if ((*it)["req_id"] == id) return (*it)["response"];
    }
    return {};
  }
};

void overTheLimit() {
  ModRig rig;
  ASSERT_EQ(kMaxActiveTracks, 32u);
  for (size_t i = 0; i < kMaxActiveTracks; ++i) {
    ASSERT_EQ(rig.play("t" + std::to_string(i))["status"], "success") << i;
  }
  auto refused = rig.play("one-too-many");
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["error"], kLimitError);
  EXPECT_EQ(tooManyTracksError().message, kLimitError);
  EXPECT_EQ(rig.manager.ActiveKeys().size(), kMaxActiveTracks);

  // The tracks already there play on.
  for (size_t i = 0; i < kMaxActiveTracks; ++i) {
    auto state = rig.manager.GetState("t" + std::to_string(i));
    ASSERT_TRUE(state.ok()) << state.error().message;
    EXPECT_TRUE(state->IsPlaying) << i;
  }
  const size_t written = fakePulseBytesWritten();
  EXPECT_TRUE(waitUntil([&] { return fakePulseBytesWritten() > written + 32 * 16384; }));

  // At the limit an id already playing may still be replaced, and a stop frees a place.
  EXPECT_EQ(rig.play("t0")["status"], "success");
  EXPECT_EQ(rig.play("again")["error"], kLimitError);
  ASSERT_FALSE(rig.manager.Stop("t1"));
  EXPECT_EQ(rig.play("again")["status"], "success");
}

TEST(DISABLED_FakePulseChild, Run) {
  ASSERT_EQ(testing::fakePulseScenario(), "over_the_limit");
  overTheLimit();
  if (!::testing::Test::HasFailure()) std::printf("%s\n", kChildDone);
}

TEST(AudioTrackLimit, PlaysPastTheLimitAreRefusedAndEarlierTracksPlayOn) {
  const std::string folder = testing::fakePulseFolder("full");
  ASSERT_TRUE(std::filesystem::exists(folder + "/libpulse-simple.so.0"))
      << "the PulseAudio stand-ins are not built (target fake_pulse, tests/support/fake_pulse)";
  auto run = testing::runFakePulseChild("over_the_limit", folder, {{"FAKE_PULSE_REALTIME", "1"}});
  EXPECT_EQ(run.exitCode, 0) << run.output;
  EXPECT_NE(run.output.find(kChildDone), std::string::npos) << run.output;
  // 32 tracks, the replacement of t0 and the one after the stop: never a 33rd at once.
  const auto opened = std::count_if(run.calls.begin(), run.calls.end(),
                                    [](const std::string& call) { return call.starts_with("new "); });
  EXPECT_EQ(opened, 34);
}

}  // namespace
}  // namespace corvane
