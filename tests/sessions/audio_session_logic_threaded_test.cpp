// The session logic entered from every thread at once, as the daemon does: relay
// events on the receiver's thread, the configuration loop, armed starts firing, the
// control page's "Fix Audio", and each host mod's outbox sender with its commands.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "session_rig.h"

namespace corvane::testing {
namespace {

constexpr const char* kCode = "ABCDE-FGHIJ";

json::Value joinAnswer(SessionRig& rig) {
  AudioSessionState state;
  AudioSessionTrack music = rig.track("music");
  music.Loop = true;
  state.Tracks["music"] = music;
  state.UpdatedAt = unixSeconds();
  return json::Value{{"session", {{"mod_id", "mod.a"}}}, {"state", serializeAudioSessionState(state)}};
}

TEST(SessionLogicThreads, MemberFollowsEventsWhileRejoiningFiringAndFixingAudio) {
  SessionRig rig;
  const json::Value answer = joinAnswer(rig);
  rig.services->always("corvane.audio_session.join",
                       [answer](const json::Value&) { return ServiceCallResult{answer, std::nullopt}; });
  ASSERT_FALSE(rig.manager->writeConfig("client", kCode).has_value());
  rig.manager->syncJoinConfig();
  const std::string hash = rig.assetHash();

  std::atomic<bool> done{false};
  std::thread receiver([&] {
    for (int i = 0; i < 120; ++i) {
      const std::string id = "t" + std::to_string(i % 4);
      json::Value play{{"channel", "audio_session_event"}, {"session_code", "abcdefghij"}, {"type", "play"},
                       {"track_id", id},  {"asset_hash", hash},                {"loop", true},
                       {"start_at_ms", rig.now() + (i % 3) * 40}};
      rig.manager->handleServerEvent(play);
      rig.manager->handleServerEvent(json::Value{
          {"channel", "audio_session_event"}, {"session_code", kCode}, {"type", i % 2 ? "pause" : "stop"},
          {"track_id", "t" + std::to_string((i + 1) % 4)}});
    }
    done = true;
  });
  std::thread loop([&] {
    while (!done) {
      rig.manager->syncJoinConfig();
      rig.manager->joinSession(kCode);
    }
  });
  std::thread timers([&] {
    while (!done) rig.timers->advanceBy(20);
  });
  std::thread page([&] {
    while (!done) {
      EXPECT_FALSE(rig.manager->resyncAudio().has_value());
      (void)rig.manager->uiSnapshot(rig.mods);
    }
  });
  for (std::thread* t : {&receiver, &loop, &timers, &page}) t->join();

  // Still whole and usable: a stop_all empties the joined state.
  rig.manager->handleServerEvent(json::Value{
      {"channel", "audio_session_event"}, {"session_code", kCode}, {"type", "stop_all"}});
  ASSERT_TRUE(rig.manager->joinedSessionCopy().has_value());
  EXPECT_TRUE(rig.manager->joinedSessionCopy()->State.Tracks.empty());
}

TEST(SessionLogicThreads, HostModsCommandWhileTheLoopBeatsAndTracksEnd) {
  SessionRig rig(2);
  std::atomic<int> sendersLeft{2};
  auto sender = [&](int mod) {
    for (int i = 0; i < 40; ++i) {
      const std::string id = "t" + std::to_string(i % 3);
      const std::string action = i % 4 == 0 ? "pause" : i % 4 == 1 ? "resume" : i % 4 == 2 ? "stop" : "play";
      json::Value cmd = command(fmt::format(R"({{"action":"play","id":"{}","path":"sounds/beat.mp3","delayMs":{}}})",
                                            id, (i % 2) * 30));
      EXPECT_FALSE(rig.manager->handleLocalSyncedCommand(rig.mods[mod], cmd).has_value());
      cmd["action"] = action;
      (void)rig.manager->handleLocalSyncedCommand(rig.mods[mod], cmd);  // pause/resume may find it gone
    }
    EXPECT_FALSE(rig.manager->handleLocalSyncedCommand(rig.mods[mod], command(R"({"action":"stop_all"})")).has_value());
    --sendersLeft;
  };
  std::thread modA(sender, 0);
  std::thread modB(sender, 1);
  std::thread loop([&] {
    while (sendersLeft > 0) {
      rig.manager->runLoopPass();
      rig.advance(3000);
    }
  });
  std::thread ends([&] {
    while (sendersLeft > 0) {
      for (const std::string& key : rig.audio->ActiveKeys()) rig.manager->handleTrackFinished(key, "ended");
      std::this_thread::yield();
    }
  });
  for (std::thread* t : {&modA, &modB, &loop, &ends}) t->join();

  for (const auto& hosted : rig.manager->uniqueHostedSessions()) {
    EXPECT_TRUE(rig.hostedState(hosted->SessionCode)->Tracks.empty()) << hosted->SessionCode;
  }
}

// Two host mods play their first sound at once while the page shows the placeholder's
// code: the first takes that session over, and the second, arriving while the first
// still waits for the relay, gets a session of its own instead of the same one.
TEST(SessionLogicThreads, ModsPlayingFirstAtOnceTakeThePlaceholderOverOnce) {
  SessionRig rig(2);
  ASSERT_FALSE(rig.manager->configureHostMode().has_value());
  const std::string shown = rig.manager->uiSnapshot(rig.mods).HostSessionCode;
  std::promise<void> takingOver, released;
  std::shared_future<void> release = released.get_future().share();
  // Set once: by the first mod's call to the relay, or by its end without one.
  std::atomic<bool> signalled{false}, inFlight{false};
  auto signal = [&] {
    if (!signalled.exchange(true)) takingOver.set_value();
  };
  rig.services->always("corvane.audio_session.heartbeat", [&](const json::Value& payload) {
    if (!signalled.exchange(true)) {  // only the first call is held
      inFlight = true;
      takingOver.set_value();
      release.wait();
    }
    return ServiceCallResult{json::Value{{"session", {{"mod_id", payload.value("mod_id", "")}, {"member_count", 1}}}},
                             std::nullopt};
  });
  auto play = [&](int mod, const char* modID) {
    return rig.manager->handleLocalSyncedCommand(
        rig.mods[mod], command(fmt::format(R"({{"action":"play","modId":"{}","id":"t","path":"sounds/beat.mp3"}})", modID)));
  };

  std::thread modA([&] {
    EXPECT_FALSE(play(0, "mod.a").has_value());
    signal();
  });
  takingOver.get_future().wait();
  if (inFlight) {
    EXPECT_FALSE(play(1, "mod.b").has_value());
  }
  released.set_value();
  modA.join();
  ASSERT_TRUE(inFlight) << "the first mod never asked the relay for the placeholder session";

  auto creates = rig.services->calls("corvane.audio_session.create");
  ASSERT_EQ(creates.size(), 2u);  // the placeholder's and the second mod's
  EXPECT_EQ(creates[1].payload.value("mod_id", ""), "mod.b");
  std::map<std::string, std::string> codeOf;
  for (const auto& hosted : rig.manager->uniqueHostedSessions()) codeOf[hosted->ModID] = hosted->SessionCode;
  EXPECT_EQ(codeOf, (std::map<std::string, std::string>{{"mod.a", shown}, {"mod.b", "HOST1-00002"}}));
  auto page = rig.manager->uiSnapshot(rig.mods);
  EXPECT_EQ(page.HostSessionCode, shown);
  EXPECT_EQ(page.HostModID, "mod.a");
  // The first mod's play went to the members who joined the shown code.
  auto broadcasts = rig.services->calls("corvane.audio_session.broadcast");
  ASSERT_EQ(broadcasts.size(), 1u);
  EXPECT_EQ(broadcasts[0].payload.value("session_code", ""), shown);
}

}  // namespace
}  // namespace corvane::testing
