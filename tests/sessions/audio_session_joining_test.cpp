// Joined sessions: following the configuration file, joining and re-joining, relay
// events, and "Fix Audio" in both modes.
#include <gtest/gtest.h>

#include "session_rig.h"
#include "sessions/session_files.h"

namespace corvane::testing {
namespace {

// Service names the scripted relay answers or fails by name; the tests queue answers and count
// calls under these same names.
constexpr const char* kJoin = "corvane.audio_session.join";
constexpr const char* kLeave = "corvane.audio_session.leave";
constexpr const char* kCreate = "corvane.audio_session.create";
constexpr const char* kSyncState = "corvane.audio_session.sync_state";
constexpr const char* kHeartbeat = "corvane.audio_session.heartbeat";
// The normal form of a join code: typed forms such as "abcde fghij" or "abcdefghij" become this
// code before any call to the relay.
constexpr const char* kCode = "ABCDE-FGHIJ";

struct JoinRig : SessionRig {
  JoinRig() : SessionRig(2) {}

  // Writes the file directly rather than through writeConfig, so a mode or code with odd case or
  // blanks reaches syncJoinConfig untouched and the manager must normalise it itself.
  void configure(const std::string& mode, const std::string& code) {
    writeText(manager->configPath(), json::dumpIndented(json::Value{{"mode", mode}, {"join_code", code}}));
  }
  /// A join answer holding `tracks`.
  json::Value joinAnswer(const std::vector<AudioSessionTrack>& tracks) {
    AudioSessionState state;
    // Tracks are keyed by TrackID, so two tracks with the same ID leave only the later one in the
    // answer.
    for (const auto& t : tracks) state.Tracks[t.TrackID] = t;
    state.UpdatedAt = unixSeconds();
    // The answer's session.mod_id is what the page later shows as JoinedModID.
    return json::Value{{"session", {{"mod_id", "mod.a"}}}, {"state", serializeAudioSessionState(state)}};
  }
  /// Joins kCode in client mode with `tracks` in the session.
  void joinWith(const std::vector<AudioSessionTrack>& tracks) {
    configure("client", kCode);
    // The answer must be queued before syncJoinConfig, because the join request goes out inside
    // that same call.
    services->answer(kJoin, joinAnswer(tracks));
    manager->syncJoinConfig();
    ASSERT_EQ(joinedCode(), kCode);
  }
  std::string joinedCode() { return manager->uiSnapshot(mods).JoinedSessionCode; }
  int64_t joinedTracks() { return manager->uiSnapshot(mods).JoinedTrackCount; }
  /// Advances the session clock and the audio manager's clock together.
  void advanceBoth(int64_t ms) {
    advance(ms);
    // Track positions in the audio manager follow audioClock, so moving only the session clock
    // would leave the playing output behind the session's idea of elapsed time.
    audioClock->advance(std::chrono::milliseconds(ms));
  }
  json::Value event(const std::string& jsonText) {
    json::Value e = json::Value::parse(jsonText);
    // Defaults let each test give only the fields it varies; the default code is lower case with a
    // blank, so every event also checks that the manager normalises the code before matching the
    // joined session.
    if (!e.contains("channel")) e["channel"] = "audio_session_event";
    if (!e.contains("session_code")) e["session_code"] = "abcde fghij";
    return e;
  }
};

TEST(JoinConfig, CodeTypedInLowerCaseWithBlanksJoinsItsNormalForm) {
  JoinRig rig;
  // A trailing blank in the mode and blanks around a lower-case code still select client mode and
  // join kCode.
  rig.configure("Client ", " abcde fghij ");
  rig.services->answer(kJoin, rig.joinAnswer({}));
  rig.manager->syncJoinConfig();
  auto joins = rig.services->calls(kJoin);
  ASSERT_EQ(joins.size(), 1u);
  // The join payload carries only the normalised code.
  EXPECT_EQ(text(joins[0].payload), R"({"session_code":"ABCDE-FGHIJ"})");
  EXPECT_EQ(rig.joinedCode(), kCode);
  EXPECT_EQ(rig.manager->uiSnapshot(rig.mods).JoinedModID, "mod.a");
}

TEST(JoinConfig, JoinPlaysOnlyTracksThatAreNotPaused) {
  JoinRig rig;
  AudioSessionTrack playing = rig.track("playing");
  AudioSessionTrack paused = rig.track("paused");
  paused.EventType = "pause";
  // One spelling for event types: a "PAUSE" record is paused too.
  AudioSessionTrack shouted = rig.track("shouted");
  // Event types are compared without regard to case, so two of the three tracks count as paused.
  shouted.EventType = "PAUSE";
  rig.joinWith({playing, paused, shouted});
  // Only the unpaused track gets an output, under the key "synced:<code>:<track id>".
  EXPECT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:ABCDE-FGHIJ:playing"});
  // Paused tracks still count: all 3 are held in the joined state.
  EXPECT_EQ(rig.joinedTracks(), 3);
}

TEST(JoinConfig, RejoinEveryTenSecondsLeavesAPlayingTrackAlone) {
  JoinRig rig;
  AudioSessionTrack music = rig.track("music");
  music.Loop = true;
  rig.joinWith({music});
  ASSERT_EQ(rig.outputs.count(), 1u);

  // At 8 s after the join the 10 s re-join interval has not elapsed, so no second join is sent.
  rig.advanceBoth(8000);
  rig.manager->syncJoinConfig();
  EXPECT_EQ(rig.services->count(kJoin), 1u);

  rig.services->answer(kJoin, rig.joinAnswer({music}));
  // 8000 + 2000 = 10000 ms reaches the interval, and the second join goes out.
  rig.advanceBoth(2000);
  rig.manager->syncJoinConfig();
  EXPECT_EQ(rig.services->count(kJoin), 2u);
  // The re-join finds the looping track already playing and keeps its one output rather than
  // opening a new one.
  EXPECT_EQ(rig.outputs.count(), 1u);  // not restarted
  EXPECT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:ABCDE-FGHIJ:music"});
}

TEST(JoinConfig, NotFoundDropsTheSessionOtherFailuresKeepIt) {
  struct Case {
    const char* message;
    bool dropped;
  };
  // Not-found matches without regard to case; expired and host-offline also drop the session,
  // while a timeout is treated as passing and keeps it.
  const Case cases[] = {{"Session NOT FOUND", true},
                        {"session expired", true},
                        {"host offline", true},
                        {"service request timed out", false}};
  for (const Case& c : cases) {
    JoinRig rig;
    rig.joinWith({rig.track("music")});
    rig.services->fail(kJoin, c.message);
    // 10 s makes the re-join due, so the failure queued above is what it meets.
    rig.advance(10000);
    rig.manager->syncJoinConfig();
    EXPECT_EQ(rig.manager->lastError(), fmt::format("Join ABCDE-FGHIJ failed: {}", c.message));
    // Dropping clears both the joined code and the session's playing track; keeping leaves both.
    EXPECT_EQ(rig.joinedCode(), c.dropped ? "" : kCode) << c.message;
    EXPECT_EQ(rig.activeKeys().size(), c.dropped ? 0u : 1u) << c.message;
  }
}

TEST(JoinConfig, FailedFirstJoinIsRetriedAtTheNextTick) {
  JoinRig rig;
  rig.configure("client", kCode);
  rig.services->fail(kJoin, "Session not found");
  rig.manager->syncJoinConfig();
  EXPECT_EQ(rig.joinedCode(), "");
  // After a failed first join, 2 s is enough for the next tick to try again; a success also clears
  // the last error.
  rig.advance(2000);
  rig.services->answer(kJoin, rig.joinAnswer({}));
  rig.manager->syncJoinConfig();
  EXPECT_EQ(rig.joinedCode(), kCode);
  EXPECT_EQ(rig.manager->lastError(), "");
}

TEST(JoinConfig, ClientToHostLeavesInOneTickAndHostsInTheNext) {
  JoinRig rig;
  rig.joinWith({rig.track("music")});
  rig.configure("host", "");
  rig.manager->syncJoinConfig();
  // Leaving names the code that was joined.
  EXPECT_EQ(text(rig.services->calls(kLeave).at(0).payload), R"({"session_code":"ABCDE-FGHIJ"})");
  EXPECT_EQ(rig.joinedCode(), "");
  EXPECT_TRUE(rig.activeKeys().empty());
  // Leaving and hosting happen on separate ticks: no session is created in the tick that leaves.
  EXPECT_EQ(rig.services->count(kCreate), 0u);

  rig.manager->syncJoinConfig();
  EXPECT_EQ(rig.services->count(kCreate), 1u);
  // The code comes from the rig's scripted create answer.
  EXPECT_EQ(rig.manager->uiSnapshot(rig.mods).HostSessionCode, "HOST1-00001");
}

TEST(JoinConfig, NoModeLeavesAndHostsInTheSameTick) {
  JoinRig rig;
  rig.joinWith({});
  rig.configure("", kCode);
  // With no mode set, leaving and hosting happen in the same tick.
  rig.manager->syncJoinConfig();
  EXPECT_EQ(rig.services->count(kLeave), 1u);
  EXPECT_EQ(rig.services->count(kCreate), 1u);
  rig.services->fail(kCreate, "boom");
  // Removing the hosted session makes the next sync try to create one again, this time against the
  // failure queued above.
  rig.manager->removeHostedSession("HOST1-00001");
  rig.manager->syncJoinConfig();
  EXPECT_EQ(rig.manager->lastError(), "Host session setup failed: boom");
}

// The empty posts made for the relay clock: each is a round trip of 10 ms whose answer
// carries the relay's time (or none, for an older relay).
struct ClockProbes {
  JoinRig& rig;
  bool relayStamps = true;
  // Counts posts made; tests reset it to measure one stretch at a time.
  int made = 0;
  /// Round trips of the posts in turn, in ms (10 ms once they run out).
  std::vector<int64_t> roundTripsMs = {};
  void attach() {
    rig.manager->setRelayClockProbe([this] {
      const int64_t roundTripMs = made < int(roundTripsMs.size()) ? roundTripsMs[size_t(made)] : 10;
      ++made;
      const int64_t sentUs = rig.now() * 1000;
      // The relay stamp is the midpoint of the round trip, now + rt/2 (a 10 ms trip is stamped now
      // + 5); 0 stands for an answer without a stamp.
      rig.manager->addRelayRoundTrip(sentUs, sentUs + roundTripMs * 1000,
                                     relayStamps ? rig.now() + roundTripMs / 2 : 0);
      return true;
    });
  }
};

TEST(RelayClockProbes, ABurstForANewSessionAFewPostsAMinuteWhileIdleNoneOutsideOne) {
  JoinRig rig;
  ClockProbes probes{rig};
  probes.attach();
  rig.configure("client", "");
  rig.manager->runLoopPass();
  // In client mode with no code there is no session, so no post is made.
  EXPECT_EQ(probes.made, 0) << "no session: no post for the clock";

  rig.joinWith({});
  EXPECT_EQ(probes.made, 5) << "the first join times a burst before it asks for the session";
  EXPECT_EQ(rig.manager->relayClockReading().estimator, ClockEstimator::roundTrip);
  rig.manager->runLoopPass();
  // The join's burst counts for the new session, so the next loop pass adds no second burst.
  EXPECT_EQ(probes.made, 5) << "the join's burst stands for the new session's";

  // Idle: one post when no round trip came for 20 s, about three a minute.
  probes.made = 0;
  // Thirty passes two seconds apart cover one minute of idle time.
  for (int second = 0; second < 60; second += 2) {
    rig.advance(2000);
    rig.manager->runLoopPass();
  }
  EXPECT_GE(probes.made, 2);
  EXPECT_LE(probes.made, 3);

  // A re-join of the joined session makes no burst; one after the session was lost does.
  probes.made = 0;
  rig.services->answer(kJoin, rig.joinAnswer({}));
  rig.manager->joinSession(kCode);
  EXPECT_EQ(probes.made, 0);
  // Clearing the joined session locally makes the next join of the same code count as new, so it
  // gets a fresh burst.
  rig.manager->clearJoinedSessionLocal(kCode);
  rig.services->answer(kJoin, rig.joinAnswer({}));
  rig.manager->joinSession(kCode);
  EXPECT_EQ(probes.made, 5);
}

// A join's burst goes on past its five posts while none of them was quick (a busy
// machine or path), until one pins the clock, and for a bounded number of posts when
// every round trip is slow (a player far from the relay).
TEST(RelayClockProbes, ABurstWithoutAQuickRoundTripGoesOnUntilOneComesOrItsBound) {
  struct Case {
    const char* name;
    std::vector<int64_t> roundTripsMs;
    int posts;
  };
  const std::vector<Case> cases = {
      {"quick at once", {}, 5},
      {"one quick among five", {300, 250, 12, 280, 310}, 5},
      {"slow five, then quick", {300, 250, 280, 310, 290, 260, 12}, 7},
      {"every one slow", std::vector<int64_t>(40, 120), 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JoinRig rig;
    // Aggregate order: rig, relayStamps, made, roundTripsMs.
    ClockProbes probes{rig, true, 0, c.roundTripsMs};
    probes.attach();
    rig.joinWith({});
    EXPECT_EQ(probes.made, c.posts);
  }
}

TEST(RelayClockProbes, ARelayThatDoesNotStampItsPostsGetsNoneAndTheOneWayEstimateStays) {
  JoinRig rig;
  ClockProbes probes{rig, false};
  probes.attach();
  // A server time 700 ms ahead yields the one-way offset the unstamped relay is left with.
  rig.manager->updateServerTime(rig.now() + 700);
  rig.joinWith({});
  EXPECT_EQ(probes.made, 1) << "the first unstamped answer ends the burst";
  for (int second = 0; second < 60; second += 2) {
    rig.advance(2000);
    rig.manager->runLoopPass();
  }
  EXPECT_EQ(probes.made, 1);
  EXPECT_EQ(rig.manager->relayClockReading().estimator, ClockEstimator::oneWay);
  EXPECT_EQ(rig.manager->relayClockReading().offsetMs, 700);
}

TEST(RelayEvents, OnlyAudioSessionEventsAreConsumedInAnySpelling) {
  JoinRig rig;
  rig.joinWith({});
  // The channel name is matched after trimming and without regard to case.
  EXPECT_TRUE(rig.manager->handleServerEvent(rig.event(R"({"channel":" Audio_Session_EVENT ","type":"stop_all"})")));
  // False means the event was not consumed, leaving it for other handlers.
  EXPECT_FALSE(rig.manager->handleServerEvent(rig.event(R"({"channel":"audio_event","type":"play"})")));
  // Another session's event is consumed and changes nothing.
  EXPECT_TRUE(rig.manager->handleServerEvent(
      rig.event(R"({"session_code":"ZZZZZ-99999","type":"play","track_id":"x","relative_path":"sounds/beat.mp3"})")));
  EXPECT_EQ(rig.joinedTracks(), 0);
  EXPECT_TRUE(rig.activeKeys().empty());
}

TEST(RelayEvents, PlayStopAndStopAllFollowTheHost) {
  JoinRig rig;
  rig.joinWith({});
  // Doubled braces are literal braces for fmt, and "%s" survives formatting as a marker that the
  // loop below replaces with each track id.
  const std::string play = fmt::format(
      R"({{"type":"Play","track_id":"{}","asset_id":"sounds/beat.mp3","asset_hash":"{}","start_at_ms":{},"volume":0.5}})",
      "%s", rig.assetHash(), rig.now() + 1000);
  for (const char* id : {"a", "b"}) {
    std::string e = play;
    e.replace(e.find("%s"), 2, id);
    EXPECT_TRUE(rig.manager->handleServerEvent(rig.event(e)));
  }
  EXPECT_EQ(rig.joinedTracks(), 2);
  EXPECT_EQ(rig.manager->scheduledCount(), 2u);
  rig.advance(1000);
  EXPECT_EQ(rig.activeKeys(), (std::vector<std::string>{"synced:ABCDE-FGHIJ:a", "synced:ABCDE-FGHIJ:b"}));

  rig.manager->handleServerEvent(rig.event(R"({"type":"stop","track_id":"a"})"));
  EXPECT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:ABCDE-FGHIJ:b"});
  // A stop for an unknown track changes nothing, so track b is still held.
  rig.manager->handleServerEvent(rig.event(R"({"type":"stop","track_id":"unknown"})"));
  EXPECT_EQ(rig.joinedTracks(), 1);
  rig.manager->handleServerEvent(rig.event(R"({"type":"STOP_ALL"})"));
  EXPECT_EQ(rig.joinedTracks(), 0);
  EXPECT_TRUE(rig.activeKeys().empty());
}

TEST(RelayEvents, PauseRecordsThePositionThisMemberReached) {
  JoinRig rig;
  rig.joinWith({rig.track("music")});
  rig.advance(4000);
  // The offset_ms in the event is ignored.
  rig.manager->handleServerEvent(rig.event(R"({"type":"pause","track_id":"music","offset_ms":123})"));
  // The event's offset is not read: 4 s after a start at offset 0 the track is at 4000.
  const AudioSessionTrack paused = rig.manager->joinedSessionCopy()->State.Tracks.at("music");
  EXPECT_EQ(paused.OffsetMs, 4000);
  EXPECT_EQ(paused.EventType, "pause");
  // The start time is cleared once the reached offset is recorded, so a later resume continues
  // from 4000.
  EXPECT_EQ(paused.StartAtMs, 0);
  auto state = rig.audio->GetState("synced:ABCDE-FGHIJ:music");
  ASSERT_TRUE(state.ok());
  EXPECT_TRUE(state->IsPaused);
  // A pause for a track the session does not hold changes nothing.
  rig.manager->handleServerEvent(rig.event(R"({"type":"pause","track_id":"ghost"})"));
  EXPECT_EQ(rig.joinedTracks(), 1);
}

TEST(RelayEvents, UnknownTypesChangeNothingAndLeaveTheManagerUsable) {
  JoinRig rig;
  rig.joinWith({rig.track("music")});
  // "volume" and an empty type are not handled and leave both the state and the output as they
  // were.
  rig.manager->handleServerEvent(rig.event(R"({"type":"volume","track_id":"music","volume":0.1})"));
  rig.manager->handleServerEvent(rig.event(R"({"type":"","track_id":"music"})"));
  EXPECT_EQ(rig.joinedTracks(), 1);
  EXPECT_EQ(rig.activeKeys().size(), 1u);
  rig.manager->handleServerEvent(rig.event(R"({"type":"stop","track_id":"music"})"));  // the mutex is free
  EXPECT_EQ(rig.joinedTracks(), 0);
}

TEST(FixAudio, ClientRejoinsAndStopsEveryOtherTrack) {
  JoinRig rig;
  AudioSessionTrack music = rig.track("music");
  rig.joinWith({music});
  // A track under a key outside the session, which resync must stop.
  ASSERT_FALSE(rig.audio->Play("mod-track", rig.assetPath(1), true, false, 1.0, 0, std::nullopt).has_value());
  AudioSessionTrack armed = rig.track("armed");
  // Armed 5 s ahead, so it sits in the schedule when resync runs.
  armed.StartAtMs = rig.now() + 5000;
  rig.manager->scheduleTrackPlayback(kCode, armed);
  ASSERT_EQ(rig.manager->scheduledCount(), 1u);

  rig.services->answer(kJoin, rig.joinAnswer({music}));
  // In client mode resync joins again (the second join), drops every scheduled start and keeps
  // only the session's tracks playing.
  ASSERT_FALSE(rig.manager->resyncAudio().has_value());
  EXPECT_EQ(rig.services->count(kJoin), 2u);
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  EXPECT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:ABCDE-FGHIJ:music"});  // the mod's track stays off
}

TEST(FixAudio, ClientFailures) {
  JoinRig rig;
  // Client mode with no code leaves resync nothing to join.
  ASSERT_FALSE(rig.manager->writeConfig("client", "").has_value());
  Status err = rig.manager->resyncAudio();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "no host session code is set");

  // The stored code is normalised, and the error message shows that normal form.
  ASSERT_FALSE(rig.manager->writeConfig("client", "abcdefghij").has_value());
  rig.services->fail(kJoin, "boom");
  err = rig.manager->resyncAudio();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "Join ABCDE-FGHIJ failed: boom");
}

TEST(FixAudio, HostSyncsEverySessionAndReportsTheFirstFailure) {
  JoinRig rig;
  // Create answers are used in order: the first ensureHostedSession gets MODAA-00001, the second
  // MODBB-00002.
  rig.services->answer(kCreate, json::Value{{"session_code", "MODAA-00001"}, {"session", {{"mod_id", "mod.a"}}}});
  rig.services->answer(kCreate, json::Value{{"session_code", "MODBB-00002"}, {"session", {{"mod_id", "mod.b"}}}});
  auto a = rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", true);
  auto b = rig.manager->ensureHostedSession(rig.mods[1].DynamicDataPath, "mod.b", true);
  ASSERT_TRUE(a.ok() && b.ok());
  (*a)->State.Tracks["one"] = rig.track("one");
  (*b)->State.Tracks["two"] = rig.track("two", 1);
  // A track outside either session that resync is expected to stop.
  ASSERT_FALSE(rig.audio->Play("mod-track", rig.assetPath(1), true, false, 1.0, 0, std::nullopt).has_value());

  std::string failing;
  // The first session code to arrive is the one refused; every later call for the other code
  // succeeds.
  rig.services->always(kSyncState, [&failing](const json::Value& payload) {
    if (failing.empty()) failing = getStringValue(payload, "session_code");
    if (getStringValue(payload, "session_code") == failing) {
      return ServiceCallResult{std::nullopt, Error{"sync refused"}};
    }
    return ServiceCallResult{json::Value::object(), std::nullopt};
  });
  rig.services->answer(kHeartbeat, json::Value{{"member_count", 4}});
  rig.services->answer(kHeartbeat, json::Value{{"member_count", 4}});

  Status err = rig.manager->resyncAudio();
  ASSERT_TRUE(err.has_value());
  // A failure does not stop the pass: both sessions are synced and sent heartbeats, both tracks
  // play, and the first error is returned.
  EXPECT_EQ(err->message, "sync refused");
  EXPECT_EQ(rig.services->count(kSyncState), 2u);
  EXPECT_EQ(rig.services->count(kHeartbeat), 2u);
  // Each heartbeat answer's member_count is stored on its session.
  EXPECT_EQ((*a)->MemberCount, 4);
  EXPECT_EQ((*b)->MemberCount, 4);
  EXPECT_EQ(rig.activeKeys(), (std::vector<std::string>{"synced:MODAA-00001:one", "synced:MODBB-00002:two"}));
}

TEST(FixAudio, HostWithoutSessions) {
  JoinRig rig;
  Status err = rig.manager->resyncAudio();
  ASSERT_TRUE(err.has_value());
  // Host mode with no hosted session has nothing to sync and reports so.
  EXPECT_EQ(err->message, "no synced audio session is active");
}

}  // namespace
}  // namespace corvane::testing
