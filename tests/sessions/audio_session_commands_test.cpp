// A host mod's synced audio commands: what reaches the relay, what the hosted state
// becomes, what plays here, and the natural end of a synced track.
#include <gtest/gtest.h>

#include "session_rig.h"
#include "sessions/session_files.h"

namespace corvane::testing {
namespace {

// Names the rig's fake services record calls under; kCode is the session code the create answer
// hands back.
constexpr const char* kCreate = "corvane.audio_session.create";
constexpr const char* kBroadcast = "corvane.audio_session.broadcast";
constexpr const char* kSyncState = "corvane.audio_session.sync_state";
constexpr const char* kCode = "HOSTA-00001";

/// A rig whose first created session carries `members` members.
struct CommandRig : SessionRig {
  // The create answer's member_count decides how a play goes out: with no members the hosted state
  // is sent through sync_state, and with some the event is sent through broadcast.
  explicit CommandRig(int64_t members = 0) {
    services->answer(kCreate, json::Value{{"session_code", kCode},
                                          {"session", {{"mod_id", "mod.a"}, {"member_count", members}}}});
  }
  // Every command runs as the first mod, ModA.
  Status run(const std::string& jsonText) { return manager->handleLocalSyncedCommand(mods[0], command(jsonText)); }
  // Uses .value() and .at() with no quiet default, so a missing session or track ends the test.
  AudioSessionTrack record(const std::string& id) { return hostedState(kCode).value().Tracks.at(id); }
  // Reads the last broadcast's event; only for tests that have made at least one broadcast.
  json::Value lastEvent() { return services->calls(kBroadcast).back().payload["event"]; }
};

// Client mode refuses synced commands before any service is called.
TEST(SyncedCommand, RefusedInClientModeAndNothingIsCalled) {
  CommandRig rig;
  ASSERT_FALSE(rig.manager->writeConfig("client", "ABCDE-12345").has_value());
  Status err = rig.run(R"({"action":"play","path":"sounds/beat.mp3"})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "synced audio requires host mode to be selected in Corvane");
  EXPECT_TRUE(rig.services->calls().empty());
}

// The command's fields are read leniently: " PLAY " is trimmed and lowercased, "yes" reads as true
// and volume 1.5 clamps to 1. The server time is set 5000 ms ahead of the local clock, so the
// start time follows the server's estimate.
TEST(SyncedCommand, PlayWithoutMembersSyncsTheStateAndStartsAtOnce) {
  CommandRig rig;  // no mode chosen: handled as host
  rig.manager->updateServerTime(rig.now() + 5000);
  ASSERT_FALSE(rig.run(R"({"action":" PLAY ","id":"music","path":"sounds/beat.mp3","delayMs":2000,
                           "offsetMs":250,"loop":"yes","volume":1.5})")
                   .has_value());

  EXPECT_EQ(rig.services->count(kBroadcast), 0u);
  auto created = rig.services->calls(kCreate);
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(text(created[0].payload), R"({"mod_id":"ModA","resume_only":false})");  // the mod's Name

  const AudioSessionTrack music = rig.record("music");
  EXPECT_EQ(music.StartAtMs, rig.now() + 5000);  // the server estimate; the delay is not added
  EXPECT_EQ(music.OffsetMs, 250);
  EXPECT_TRUE(music.Loop);
  EXPECT_EQ(music.Volume, 1);
  EXPECT_EQ(music.AssetHash, rig.assetHash());
  EXPECT_EQ(music.RelativePath, "sounds/beat.mp3");

  // With no members the whole state is synced, carrying the same start time.
  auto syncs = rig.services->calls(kSyncState);
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].payload["session_code"], kCode);
  EXPECT_EQ(syncs[0].payload["state"]["tracks"]["music"]["start_at_ms"], rig.now() + 5000);
  EXPECT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:HOSTA-00001:music"});
  // Nothing is armed: the track plays at once under the key synced:<code>:<track id>.
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  // The finishing step wrote the mod's marker with the track.
  const AudioSessionRestoreMarker marker = readAudioSessionRestoreMarker(rig.mods[0].DynamicDataPath);
  EXPECT_EQ(marker.SessionCode, kCode);
  EXPECT_EQ(marker.State.Tracks.count("music"), 1u);
}

// An empty code in the marker still lends its ModID to the create request. Without an id, the
// trimmed path becomes the track id.
TEST(SyncedCommand, TrackIDAndModIDFallbacks) {
  CommandRig rig;
  AudioSessionRestoreMarker marker;
  marker.SessionCode = "";
  marker.ModID = "mod.from.marker";
  writeText(rig.markerPath(), encodeAudioSessionRestoreMarker(marker));
  ASSERT_FALSE(rig.run(R"({"action":"play","path":"  sounds/beat.mp3 "})").has_value());
  EXPECT_EQ(text(rig.services->calls(kCreate)[0].payload), R"({"mod_id":"mod.from.marker","resume_only":false})");
  EXPECT_EQ(rig.hostedState(kCode)->Tracks.count("sounds/beat.mp3"), 1u);  // the trimmed path
}

// Each case gets a fresh rig and must fail with nothing broadcast, synced or written. A null error
// leaves the text to the path rules. Actions are lowercased before the unsupported-action message
// is built.
TEST(SyncedCommand, FailuresBeforeAnyChange) {
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {R"({"action":"play"})", "audio path is required"},
      {R"({"action":"play","path":"../outside.mp3"})", nullptr},  // the path rules' own text
      {R"({"action":"stop"})", "audio handle is required"},
      {R"({"action":"pause","path":"  "})", "audio handle is required"},
      {R"({"action":"resume"})", "audio handle is required"},
      {R"({"action":"pause","id":"ghost"})", "audio handle 'ghost' is not active"},
      {R"({"action":"resume","id":"ghost"})", "audio handle 'ghost' is not active"},
      {R"({"action":"Rewind","id":"x"})", "unsupported synced audio action 'rewind'"},
  };
  for (const Case& c : cases) {
    CommandRig rig;
    Status err = rig.run(c.command);
    ASSERT_TRUE(err.has_value()) << c.command;
    if (c.error) {
      EXPECT_EQ(err->message, c.error) << c.command;
    }
    EXPECT_EQ(rig.services->count(kBroadcast), 0u) << c.command;
    EXPECT_EQ(rig.services->count(kSyncState), 0u) << c.command;
    EXPECT_FALSE(rig.hasMarker()) << c.command;
  }
}

// With members, an absent, unreadable or null delayMs takes the 400 ms lead, a negative one
// becomes 0, and a numeric string is read. The host's record starts at now plus that lead.
TEST(SyncedCommand, PlayWithMembersBroadcastsTheRequestedLead) {
  struct Case {
    const char* delayField;
    int64_t delayMs;
  };
  const Case cases[] = {{"", 400}, {R"(,"delayMs":-20)", 0}, {R"(,"delayMs":"x")", 400},
                        {R"(,"delayMs":null)", 400}, {R"(,"delayMs":"250")", 250}};
  for (const Case& c : cases) {
    CommandRig rig(2);
    ASSERT_FALSE(rig.run(std::string(R"({"action":"play","id":"music","path":"sounds/beat.mp3","offsetMs":10)") +
                         c.delayField + "}")
                     .has_value());
    const json::Value event = rig.lastEvent();
    EXPECT_EQ(event["delay_ms"], c.delayMs) << c.delayField;
    EXPECT_EQ(text(event),
              fmt::format(R"({{"asset_hash":"{}","asset_id":"sounds/beat.mp3","delay_ms":{},"loop":false,)"
                          R"("offset_ms":10,"relative_path":"sounds/beat.mp3","track_id":"music","type":"play",)"
                          R"("volume":1}})",
                          rig.assetHash(), c.delayMs));
    EXPECT_EQ(rig.services->count(kSyncState), 0u);
    // The host plays the server's record: armed for the lead, at once without one.
    EXPECT_EQ(rig.record("music").StartAtMs, rig.now() + c.delayMs);
    // A lead arms a scheduled start instead of playing; a zero lead plays at once.
    EXPECT_EQ(rig.manager->scheduledCount(), c.delayMs > 0 ? 1u : 0u) << c.delayField;
    EXPECT_EQ(rig.activeKeys().size(), c.delayMs > 0 ? 0u : 1u) << c.delayField;
  }
}

// The host applies the event the relay sends back, so an answer without one leaves state, playback
// and marker untouched.
TEST(SyncedCommand, BroadcastAnswerWithoutEventFailsAndPlaysNothing) {
  CommandRig rig(2);
  rig.services->answer(kBroadcast, json::Value{{"ok", true}});
  Status err = rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3"})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "broadcast answer carried no event");
  EXPECT_TRUE(rig.hostedState(kCode)->Tracks.empty());
  EXPECT_TRUE(rig.activeKeys().empty());
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  EXPECT_FALSE(rig.hasMarker());
}

// The service's own text becomes the command's error, and no track is recorded.
TEST(SyncedCommand, FailedBroadcastFailsTheCommandWithTheServiceText) {
  CommandRig rig(2);
  rig.services->fail(kBroadcast, "Rate limit exceeded");
  Status err = rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3"})");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Rate limit exceeded");
  EXPECT_TRUE(rig.hostedState(kCode)->Tracks.empty());
}

// A failed sync only sets lastError; the local play still runs.
TEST(SyncedCommand, FailedStateSyncIsReportedButThePlayGoesOn) {
  CommandRig rig;
  rig.services->fail(kSyncState, "boom");
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3"})").has_value());
  EXPECT_EQ(rig.manager->lastError(), "Sync state failed for HOSTA-00001: boom");
  EXPECT_EQ(rig.activeKeys().size(), 1u);
}

// A stop goes out as a broadcast even with no members, and even for a track the host does not
// have.
TEST(SyncedCommand, StopOfAnUnknownTrackStillBroadcasts) {
  CommandRig rig;
  ASSERT_FALSE(rig.run(R"({"action":"stop","id":"nope"})").has_value());
  auto calls = rig.services->calls(kBroadcast);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(text(calls[0].payload), R"({"event":{"track_id":"nope","type":"stop"},"session_code":"HOSTA-00001"})");
}

// Action names are case-insensitive. stop_all empties the hosted state, the playback and the
// marker's tracks.
TEST(SyncedCommand, StopAndStopAllSilenceTheirTracks) {
  CommandRig rig;
  for (const char* id : {"a", "b", "c"}) {
    ASSERT_FALSE(rig.run(fmt::format(R"({{"action":"play","id":"{}","path":"sounds/beat.mp3"}})", id)).has_value());
  }
  ASSERT_EQ(rig.activeKeys().size(), 3u);
  ASSERT_FALSE(rig.run(R"({"action":"Stop","id":"a"})").has_value());
  EXPECT_EQ(rig.hostedState(kCode)->Tracks.size(), 2u);
  EXPECT_EQ(rig.activeKeys().size(), 2u);

  ASSERT_FALSE(rig.run(R"({"action":"stop_all"})").has_value());
  EXPECT_EQ(text(rig.lastEvent()), R"({"type":"stop_all"})");
  EXPECT_TRUE(rig.hostedState(kCode)->Tracks.empty());
  EXPECT_TRUE(rig.activeKeys().empty());
  EXPECT_TRUE(readAudioSessionRestoreMarker(rig.mods[0].DynamicDataPath).State.Tracks.empty());
}

// The paused offset is the starting offset plus the time played, 1000 + 5000 = 6000 ms, and the
// start time is cleared to 0.
TEST(SyncedCommand, PauseRecordsThePositionReachedOnce) {
  CommandRig rig;
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3","offsetMs":1000})").has_value());
  rig.advance(5000);
  ASSERT_FALSE(rig.run(R"({"action":"pause","id":"music"})").has_value());
  AudioSessionTrack paused = rig.record("music");
  EXPECT_EQ(paused.OffsetMs, 6000);
  EXPECT_EQ(paused.EventType, "pause");
  EXPECT_EQ(paused.StartAtMs, 0);
  EXPECT_EQ(text(rig.lastEvent()), R"({"offset_ms":6000,"track_id":"music","type":"pause"})");
  EXPECT_TRUE(rig.audio->GetState("synced:HOSTA-00001:music")->IsPaused);

  // A second pause while paused adds no time: 3000 ms later the offset is still 6000, and the
  // pause is sent again with it.
  rig.advance(3000);
  ASSERT_FALSE(rig.run(R"({"action":"pause","id":"music"})").has_value());
  EXPECT_EQ(rig.record("music").OffsetMs, 6000);
  EXPECT_EQ(rig.lastEvent()["offset_ms"], 6000);
}

// Resume is sent as a play event from the paused offset, here 2000 ms after a start at offset 0.
// With no members the lead is 0 and the record starts now.
TEST(SyncedCommand, ResumeWithoutMembersStillBroadcastsWithoutLead) {
  CommandRig rig;
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3"})").has_value());
  rig.advance(2000);
  ASSERT_FALSE(rig.run(R"({"action":"pause","id":"music"})").has_value());
  ASSERT_FALSE(rig.run(R"({"action":"resume","id":"music"})").has_value());
  const json::Value event = rig.lastEvent();
  EXPECT_EQ(event["type"], "play");
  EXPECT_EQ(event["delay_ms"], 0);
  EXPECT_EQ(event["offset_ms"], 2000);
  const AudioSessionTrack resumed = rig.record("music");
  EXPECT_EQ(resumed.EventType, "play");
  EXPECT_EQ(resumed.StartAtMs, rig.now());
  auto state = rig.audio->GetState("synced:HOSTA-00001:music");
  ASSERT_TRUE(state.ok());
  EXPECT_FALSE(state->IsPaused);
}

// With two members the play is armed for the 400 ms lead. Pausing before the lead runs out cancels
// the start and keeps the requested offset.
TEST(SyncedCommand, PauseOfAnArmedStartCancelsItAndResumeStartsFromTheOffset) {
  CommandRig rig(2);
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3","offsetMs":1000})").has_value());
  ASSERT_EQ(rig.manager->scheduledCount(), 1u);
  ASSERT_FALSE(rig.run(R"({"action":"pause","id":"music"})").has_value());
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  EXPECT_TRUE(rig.activeKeys().empty());
  EXPECT_EQ(rig.record("music").OffsetMs, 1000);  // it never started

  ASSERT_FALSE(rig.run(R"({"action":"resume","id":"music"})").has_value());
  EXPECT_EQ(rig.lastEvent()["offset_ms"], 1000);
  EXPECT_EQ(rig.lastEvent()["delay_ms"], 400);
  ASSERT_EQ(rig.manager->scheduledCount(), 1u);
  // Once the lead has passed, the track starts at the paused offset, not at 0.
  rig.advance(400);
  ASSERT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:HOSTA-00001:music"});
  EXPECT_EQ(rig.outputs.last()->offset, int64_t{kOutputRate} * kFrameBytes);  // 1000 ms in
}

// A restore asks create with resume_only true. When the service no longer knows the session, the
// restore still succeeds and leaves no marker or hosted session.
TEST(SyncedCommand, RestoreWithoutMarkerOfAForgottenSessionSucceeds) {
  SessionRig rig;
  rig.services->fail(kCreate, "Session not found");
  ASSERT_FALSE(rig.manager->handleLocalSyncedCommand(rig.mods[0], command(R"({"action":"restore"})")).has_value());
  EXPECT_EQ(text(rig.services->calls(kCreate)[0].payload), R"({"mod_id":"ModA","resume_only":true})");
  EXPECT_FALSE(rig.hasMarker());
  EXPECT_TRUE(rig.manager->uniqueHostedSessions().empty());
}

// A marker with a code lets the restore reclaim that session without calling create, and play its
// tracks under the marker's code.
TEST(SyncedCommand, RestoreReclaimsTheMarkersSessionAndPlaysItsTracks) {
  SessionRig rig;
  AudioSessionRestoreMarker marker;
  marker.SessionCode = "MARKA-00001";
  marker.ModID = "mod.a";
  AudioSessionTrack t = rig.track("music");
  marker.State.Tracks["music"] = t;
  marker.UpdatedAt = unixSeconds();
  writeText(rig.markerPath(), encodeAudioSessionRestoreMarker(marker));
  ASSERT_FALSE(rig.manager->handleLocalSyncedCommand(rig.mods[0], command(R"({"action":"restore"})")).has_value());
  EXPECT_EQ(rig.services->count(kCreate), 0u);
  EXPECT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:MARKA-00001:music"});
  EXPECT_TRUE(rig.hasMarker());
}

// The end is reported 1000 ms after the start, and removal is due at 2000 + 2000 = 4000 ms after
// the start. So 2999 ms later nothing has gone, and 1 ms more removes the track. With no members
// the emptied state is synced; with members a stop is broadcast.
TEST(SyncedTrackEnd, NaturalEndLeavesTheSession) {
  struct Case {
    int64_t members;
    const char* service;
  };
  for (const Case c : {Case{0, kSyncState}, Case{3, kBroadcast}}) {
    CommandRig rig(c.members);
    ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3","delayMs":0})").has_value());
    // Clears the recorded calls, so only the call caused by the end is counted.
    rig.services->forget();

    // Reported while the sound server still plays the buffered tail: the session keeps
    // the track until its 2 s have played out in server time, and 2 s more for members
    // whose output runs late.
    rig.advance(1000);
    rig.manager->handleTrackFinished("synced:HOSTA-00001:music", "ended");
    rig.advance(2999);
    EXPECT_TRUE(rig.services->calls().empty());
    EXPECT_EQ(rig.hostedState(kCode)->Tracks.size(), 1u);
    rig.advance(1);
    EXPECT_TRUE(rig.hostedState(kCode)->Tracks.empty());
    auto calls = rig.services->calls();
    ASSERT_EQ(calls.size(), 1u) << c.members;
    EXPECT_EQ(calls[0].service, c.service);
    if (c.members == 0) {
      EXPECT_TRUE(calls[0].payload["state"]["tracks"].empty());
    } else {
      EXPECT_EQ(text(calls[0].payload["event"]), R"({"track_id":"music","type":"stop"})");
    }
    EXPECT_TRUE(readAudioSessionRestoreMarker(rig.mods[0].DynamicDataPath).State.Tracks.empty());
  }
}

// Reported at 4100 ms, past the 4000 ms play-out, the end applies at once.
TEST(SyncedTrackEnd, EndReportedAfterThePlayOutLeavesAtOnce) {
  CommandRig rig(1);
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3","delayMs":0})").has_value());
  rig.services->forget();
  rig.advance(4100);
  rig.manager->handleTrackFinished("synced:HOSTA-00001:music", "ended");
  EXPECT_EQ(rig.services->count(kBroadcast), 1u);
  EXPECT_TRUE(rig.hostedState(kCode)->Tracks.empty());
}

// The first play's end falls due at 4000 ms, after a second play at 1000 ms, and must not remove
// the track that second play started.
TEST(SyncedTrackEnd, TrackPlayedAgainBeforeThePlayOutStays) {
  CommandRig rig;
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3"})").has_value());
  rig.advance(500);
  rig.manager->handleTrackFinished("synced:HOSTA-00001:music", "ended");
  rig.advance(500);
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3"})").has_value());
  rig.services->forget();
  rig.advance(3500);  // the first play's end is due: the second play is not it
  EXPECT_EQ(rig.hostedState(kCode)->Tracks.size(), 1u);
  EXPECT_TRUE(rig.services->calls().empty());
}

// Only an "ended" reason for a synced key of a held track counts. An error reason, a plain key, an
// unknown track, or any end after switching to client mode changes nothing.
TEST(SyncedTrackEnd, OtherEndsChangeNothing) {
  CommandRig rig;
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3"})").has_value());
  rig.services->forget();
  rig.manager->handleTrackFinished("synced:HOSTA-00001:music", "error");
  rig.manager->handleTrackFinished("music", "ended");
  rig.manager->handleTrackFinished("synced:HOSTA-00001:other", "ended");
  EXPECT_EQ(rig.hostedState(kCode)->Tracks.size(), 1u);
  ASSERT_FALSE(rig.manager->writeConfig("client", "ABCDE-12345").has_value());
  rig.manager->handleTrackFinished("synced:HOSTA-00001:music", "ended");
  EXPECT_EQ(rig.hostedState(kCode)->Tracks.size(), 1u);
  EXPECT_TRUE(rig.services->calls().empty());
}

// Even when the stop broadcast fails, the track leaves the hosted state; the failure goes to
// lastError with the code and track id.
TEST(SyncedTrackEnd, FailedStopBroadcastIsReported) {
  CommandRig rig(1);
  ASSERT_FALSE(rig.run(R"({"action":"play","id":"music","path":"sounds/beat.mp3","delayMs":0})").has_value());
  rig.services->fail(kBroadcast, "boom");
  rig.manager->handleHostedTrackEnded(kCode, "music");
  EXPECT_EQ(rig.manager->lastError(), "Broadcast stop failed for HOSTA-00001/music: boom");
  EXPECT_TRUE(rig.hostedState(kCode)->Tracks.empty());
}

// Without a command, the lead is 400 ms with members and 0 without a session. With no members, an
// absent delayMs gives 0 and an unreadable one gives 400, and a large value such as 90000 passes
// through unclamped.
TEST(SyncedDelay, RequestedLead) {
  HostedAudioSession withMembers;
  withMembers.MemberCount = 1;
  HostedAudioSession alone;
  EXPECT_EQ(resolveRequestedSyncedDelayMs(nullptr, &withMembers), 400);
  EXPECT_EQ(resolveRequestedSyncedDelayMs(nullptr, nullptr), 0);
  const json::Value none = json::Value::object();
  EXPECT_EQ(resolveRequestedSyncedDelayMs(&none, &alone), 0);
  const json::Value unreadable = json::Value{{"delayMs", "abc"}};
  EXPECT_EQ(resolveRequestedSyncedDelayMs(&unreadable, &alone), 400);
  const json::Value big = json::Value{{"delayMs", 90000}};
  EXPECT_EQ(resolveRequestedSyncedDelayMs(&big, &alone), 90000);
}

}  // namespace
}  // namespace corvane::testing
