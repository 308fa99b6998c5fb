// End and failure reporting: the per-track watcher, the session manager's handler,
// the owner's "audio_event", and a finished track never taking a newer one with it.
#include <gtest/gtest.h>

#include <chrono>

#include "audio_manager_fakes.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "temp_dir.h"

namespace corvane::testing {
namespace {

using std::chrono::milliseconds;

class AudioManagerWatcher : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.manager->setTrackFinishedHandler(finished.handler());
    setLogObserverForTesting([this](std::string_view line) {
      std::lock_guard lock(logMu);
      logLines.emplace_back(line);
    });
  }
  void TearDown() override { setLogObserverForTesting(nullptr); }

  AudioManager& manager() { return *rig.manager; }
  AudioClock::TimePoint at(int64_t ms) { return rig.clock->start() + milliseconds(ms); }
  /// Moves to the watchers' next check at `ms` once a watcher waits for it.
  void checkAt(int64_t ms) {
    ASSERT_TRUE(rig.clock->waitForSleeper(at(ms))) << "no watcher due at " << ms;
    rig.clock->advanceTo(at(ms));
  }
  std::vector<json::Value> inbox() {
    auto parsed = json::parse(readText(modData / "inbox.json"));
    if (!parsed || !parsed->is_array()) return {};
    return std::vector<json::Value>(parsed->begin(), parsed->end());
  }
  bool logged(const std::string& text) {
    std::lock_guard lock(logMu);
    for (auto& line : logLines) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

  FakeAudioRig rig;
  FinishedTracks finished;
  TempDir modData;
  std::mutex logMu;
  std::vector<std::string> logLines;
};

TEST_F(AudioManagerWatcher, EndedOwnedTrackIsReportedOnceToSessionAndOwner) {
  ASSERT_FALSE(manager().Play("intro", rig.kTwoSeconds, false, false, 0.5, 0, AudioTrackOwner{modData.path(), "s-1"}));
  auto out = rig.outputs.last();
  checkAt(100);  // still playing: nothing happens
  checkAt(200);
  EXPECT_TRUE(finished.seen().empty());
  ASSERT_TRUE(rig.clock->waitForSleeper(at(300)));  // the check at 200 is done
  out->finish();
  checkAt(300);
  ASSERT_TRUE(waitUntil([&] { return inbox().size() == 1; }));
  EXPECT_EQ(finished.seen(), std::vector<std::string>{"intro:ended"});
  EXPECT_TRUE(manager().ActiveKeys().empty());
  EXPECT_TRUE(out->stopped());

  const auto event = inbox().front();
  EXPECT_EQ(event["channel"], "audio_event");
  EXPECT_EQ(event["sessionId"], "s-1");
  EXPECT_EQ(event["id"], "intro");
  EXPECT_EQ(event["path"], rig.kTwoSeconds);
  EXPECT_EQ(event["type"], "ended");
  EXPECT_EQ(event["positionMs"], 2000);  // the duration, whatever the clock says
  EXPECT_EQ(event["durationMs"], 2000);
  EXPECT_FALSE(event.contains("error"));
  EXPECT_GT(event["local_audio_event_id"].get<int64_t>(), 0);
  EXPECT_TRUE(event.contains("server_timestamp"));

  // The watcher is gone: later checks add nothing.
  rig.clock->advance(milliseconds(1000));
  rig.clock->advance(milliseconds(1000));
  EXPECT_EQ(finished.seen().size(), 1u);
  EXPECT_EQ(inbox().size(), 1u);
}

TEST_F(AudioManagerWatcher, PlaybackErrorIsLoggedAndReportedWithItsText) {
  ASSERT_FALSE(manager().Play("fx", rig.kHalfSecond, true, false, std::nullopt, 0, AudioTrackOwner{modData.path(), "s-2"}));
  rig.outputs.last()->fail("pulseaudio error: Broken pipe");
  checkAt(100);
  ASSERT_TRUE(waitUntil([&] { return inbox().size() == 1; }));
  EXPECT_TRUE(logged("Audio: Playback error for fx: pulseaudio error: Broken pipe\n"));
  EXPECT_EQ(finished.seen(), std::vector<std::string>{"fx:error"});
  const auto event = inbox().front();
  EXPECT_EQ(event["type"], "error");
  EXPECT_EQ(event["error"], "pulseaudio error: Broken pipe");
  EXPECT_EQ(event["durationMs"], 500);
  EXPECT_EQ(event["positionMs"], 500);
}

TEST_F(AudioManagerWatcher, PausedTrackIsNotFinishedUntilResumed) {
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt));
  ASSERT_FALSE(manager().Pause("a"));
  rig.outputs.last()->finish();  // the output ran out before the pause took hold
  checkAt(100);
  checkAt(200);
  checkAt(300);
  EXPECT_TRUE(finished.seen().empty());
  EXPECT_EQ(manager().ActiveKeys(), std::vector<std::string>{"a"});
  ASSERT_TRUE(rig.clock->waitForSleeper(at(400)));  // the check at 300 is done
  ASSERT_FALSE(manager().Resume("a"));
  checkAt(400);
  ASSERT_TRUE(waitUntil([&] { return !finished.seen().empty(); }));
  EXPECT_EQ(finished.seen(), std::vector<std::string>{"a:ended"});
}

TEST_F(AudioManagerWatcher, EventGoesOnlyToOwnerWithFolderAndSessionId) {
  struct Case {
    const char* name;
    bool hasOwner;
    bool withFolder;
    const char* sessionId;
    bool expectEvent;
  };
  const Case cases[] = {
      {"synced track without owner", false, false, "", false},
      {"owner without session id", true, true, "", false},
      {"owner without folder", true, false, "s-3", false},
      {"owner with both", true, true, "s-3", true},
  };
  for (const auto& c : cases) {
    FakeAudioRig local;
    FinishedTracks seen;
    TempDir folder;
    local.manager->setTrackFinishedHandler(seen.handler());
    std::optional<AudioTrackOwner> owner;
    if (c.hasOwner) owner = AudioTrackOwner{c.withFolder ? folder.path() : "", c.sessionId};
    ASSERT_FALSE(local.manager->Play("k", local.kHalfSecond, false, false, std::nullopt, 0, owner));
    local.outputs.last()->finish();
    ASSERT_TRUE(local.clock->waitForSleeper(local.clock->start() + milliseconds(100)));
    local.clock->advance(milliseconds(100));
    // The session manager hears about every finished track.
    ASSERT_TRUE(waitUntil([&] { return !seen.seen().empty(); })) << c.name;
    ASSERT_TRUE(waitUntil([&] { return local.outputs.last()->stopped(); })) << c.name;
    if (c.expectEvent) {
      ASSERT_TRUE(waitUntil([&] { return pathExists(folder / "inbox.json"); })) << c.name;
    } else {
      // The event would be written before the watcher ends; shutting down waits for it.
      local.manager->shutdown();
      EXPECT_FALSE(pathExists(folder / "inbox.json")) << c.name;
    }
  }
}

// The watcher checks its track, then reports. A play under the same key in between
// must survive the report of the old track.
TEST_F(AudioManagerWatcher, FinishingTrackNeverRemovesNewerTrackUnderSameKey) {
  for (bool failed : {true, false}) {
    SCOPED_TRACE(failed ? "playback error" : "end of data");
    FakeAudioRig local;
    FinishedTracks seen;
    TempDir folder;
    local.manager->setTrackFinishedHandler(seen.handler());
    const AudioTrackOwner owner{folder.path(), "s-4"};
    ASSERT_FALSE(local.manager->Play("k", local.kTwoSeconds, false, false, std::nullopt, 0, owner));
    auto old = local.outputs.last();
    if (failed) {
      old->fail("pulseaudio error: Broken pipe");
    } else {
      old->finish();
    }
    old->onNextCheck([&] {
      // Runs on the old track's watcher, after it found its track still in the table.
      ASSERT_FALSE(local.manager->Play("k", local.kHalfSecond, false, false, std::nullopt, 0, owner));
    });
    ASSERT_TRUE(local.clock->waitForSleeper(local.clock->start() + milliseconds(100)));
    local.clock->advance(milliseconds(100));
    ASSERT_TRUE(waitUntil([&] { return local.outputs.count() == 2; }));
    auto fresh = local.outputs.last();

    // Let the new track end: its report must be the first and only one.
    fresh->finish();
    ASSERT_TRUE(local.clock->waitForSleeper(local.clock->start() + milliseconds(200)));
    local.clock->advance(milliseconds(100));
    ASSERT_TRUE(waitUntil([&] { return !seen.seen().empty(); }));
    local.manager->shutdown();
    EXPECT_EQ(seen.seen(), std::vector<std::string>{"k:ended"});
    auto events = json::parse(readText(folder / "inbox.json"));
    ASSERT_TRUE(events && events->is_array());
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0]["path"], local.kHalfSecond);
    EXPECT_EQ((*events)[0]["type"], "ended");
  }
}

TEST_F(AudioManagerWatcher, HandlerMayCallBackIntoManager) {
  TempDir other;
  rig.manager->setTrackFinishedHandler([&](const std::string& key, const std::string& type) {
    finished.handler()(key, type);
    // As the session manager does when a synced track ends: look and start the next.
    (void)manager().ActiveKeys();
    (void)manager().Play("next", rig.kTwoSeconds, false, false, std::nullopt, 0, std::nullopt);
  });
  ASSERT_FALSE(manager().Play("first", rig.kHalfSecond, false, false, std::nullopt, 0, std::nullopt));
  rig.outputs.last()->finish();
  checkAt(100);
  ASSERT_TRUE(waitUntil([&] { return manager().ActiveKeys() == std::vector<std::string>{"next"}; }));
  EXPECT_EQ(finished.seen(), std::vector<std::string>{"first:ended"});
}

TEST_F(AudioManagerWatcher, StoppedAndReplacedTracksReportNothing) {
  ASSERT_FALSE(manager().Play("a", rig.kTwoSeconds, false, false, std::nullopt, 0, AudioTrackOwner{modData.path(), "s"}));
  ASSERT_FALSE(manager().Play("b", rig.kTwoSeconds, false, false, std::nullopt, 0, AudioTrackOwner{modData.path(), "s"}));
  ASSERT_FALSE(manager().Seek("b", 1000));
  ASSERT_FALSE(manager().Stop("a"));
  for (size_t i = 0; i < 2; ++i) rig.outputs.at(i)->finish();
  checkAt(100);
  checkAt(200);
  manager().shutdown();
  EXPECT_TRUE(finished.seen().empty());
  EXPECT_FALSE(pathExists(modData / "inbox.json"));
}

// Whatever a watcher runs into fails its own track, reported like a playback error;
// the process and the other tracks go on.
TEST_F(AudioManagerWatcher, ExceptionInAWatcherFailsOnlyItsTrack) {
  const AudioTrackOwner owner{modData.path(), "s-3"};
  ASSERT_FALSE(manager().Play("calm", rig.kTwoSeconds, true, false, std::nullopt, 0, owner));
  ASSERT_FALSE(manager().Play("doomed", rig.kTwoSeconds, true, false, std::nullopt, 0, owner));
  rig.outputs.last()->onNextCheck([] { throw std::runtime_error("the output's state is gone"); });
  checkAt(100);
  ASSERT_TRUE(waitUntil([&] { return inbox().size() == 1; }));
  const auto event = inbox().front();
  EXPECT_EQ(event["id"], "doomed");
  EXPECT_EQ(event["type"], "error");
  EXPECT_EQ(event["error"], "audio watcher failed: the output's state is gone");
  EXPECT_TRUE(logged("Audio: Playback error for doomed: audio watcher failed: the output's state is gone\n"));
  EXPECT_EQ(finished.seen(), std::vector<std::string>{"doomed:error"});
  EXPECT_TRUE(rig.outputs.last()->stopped());
  EXPECT_EQ(manager().ActiveKeys(), std::vector<std::string>{"calm"});
  checkAt(200);  // the other watcher still watches
  EXPECT_EQ(manager().ActiveKeys(), std::vector<std::string>{"calm"});
}

}  // namespace
}  // namespace corvane::testing
