// Hosted sessions: the table of sessions kept open on the relay, their heartbeats,
// their ends, and reclaiming them after a restart through the mods' restore markers.
#include <gtest/gtest.h>

#include "session_rig.h"
#include "sessions/session_files.h"

namespace corvane::testing {
namespace {

constexpr const char* kCreate = "corvane.audio_session.create";
constexpr const char* kHeartbeat = "corvane.audio_session.heartbeat";

// Builds a create or heartbeat answer: it always has session_code, and it has a nested session
// object with mod_id and member_count only when modID is non-empty. So created("MODAA-11111")
// yields just {"session_code":"MODAA-11111"}, and a member count read from it comes out as 0.
json::Value created(const std::string& code, const std::string& modID = "", int64_t members = 0) {
  json::Value answer{{"session_code", code}};
  if (!modID.empty()) answer["session"] = json::Value{{"mod_id", modID}, {"member_count", members}};
  return answer;
}

/// Writes mod `i`'s restore marker, `ageSeconds` old.
void writeMarker(SessionRig& rig, int i, const std::string& code, int64_t ageSeconds,
                 const std::vector<AudioSessionTrack>& tracks = {}) {
  AudioSessionRestoreMarker marker;
  marker.SessionCode = code;
  marker.ModID = "mod." + rig.mods[i].Name;
  // Tracks are keyed by TrackID, so two tracks with the same id leave only the later one in the
  // marker.
  for (const auto& t : tracks) marker.State.Tracks[t.TrackID] = t;
  // Both the state's and the marker's UpdatedAt are set back by the same age, so the restore tests
  // can place a marker on either side of the age limit.
  marker.State.UpdatedAt = unixSeconds() - ageSeconds;
  marker.UpdatedAt = unixSeconds() - ageSeconds;
  writeText(rig.markerPath(i), encodeAudioSessionRestoreMarker(marker));
}

// Host mode issues exactly one create, for the placeholder mod id corvane_host with resume_only
// false. That placeholder does not count as a specific hosted session.
TEST(HostedSessionTable, HostSwitchCreatesOnePlaceholderSessionMarkedAlive) {
  SessionRig rig;
  ASSERT_FALSE(rig.manager->configureHostMode().has_value());

  auto creates = rig.services->calls(kCreate);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(text(creates[0].payload), R"({"mod_id":"corvane_host","resume_only":false})");
  EXPECT_FALSE(rig.manager->hasSpecificHostedSession());
  ASSERT_EQ(rig.manager->uniqueHostedSessions().size(), 1u);
  EXPECT_EQ(rig.manager->uniqueHostedSessions()[0]->ModID, "corvane_host");
  // Marked at once: the loop pass right after sends no heartbeat.
  rig.manager->syncHostedSessions();
  EXPECT_EQ(rig.services->count(kHeartbeat), 0u);
}

// The placeholder's code is the one the host's page showed and players joined: the
// host's first mod plays in that session, and a second mod gets one of its own.
TEST(HostedSessionTable, FirstModTakesOverThePlaceholderSessionAndItsMembers) {
  SessionRig rig(2);
  ASSERT_FALSE(rig.manager->configureHostMode().has_value());
  // The rig's first create answers HOST1-00001, which becomes both the placeholder's code and the
  // code shown on the host's page.
  const std::string shown = rig.manager->uiSnapshot(rig.mods).HostSessionCode;
  ASSERT_EQ(shown, "HOST1-00001");
  // A mod asking only for a session it hosted before ("restore") leaves the placeholder be.
  rig.services->fail(kCreate, "session not found");
  EXPECT_FALSE(rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", false).ok());
  EXPECT_EQ(text(rig.services->calls(kCreate).back().payload), R"({"mod_id":"mod.a","resume_only":true})");
  EXPECT_EQ(rig.manager->uiSnapshot(rig.mods).HostModID, "corvane_host");
  // Dropping the recorded calls makes the counts below start from zero, as the zero create count
  // after the takeover shows.
  rig.services->forget();

  // A takeover is a heartbeat rather than a create. It carries the new mod id with the
  // placeholder's code, and its answer supplies the member count of 2.
  rig.services->answer(kHeartbeat, created(shown, "mod.a", 2));

  auto hosted = rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", true);
  ASSERT_TRUE(hosted.ok());
  EXPECT_EQ((*hosted)->SessionCode, shown);
  EXPECT_EQ((*hosted)->ModID, "mod.a");
  EXPECT_EQ((*hosted)->MemberCount, 2);
  EXPECT_EQ(rig.services->count(kCreate), 0u);
  auto heartbeats = rig.services->calls(kHeartbeat);
  ASSERT_EQ(heartbeats.size(), 1u);
  EXPECT_EQ(text(heartbeats[0].payload), R"({"mod_id":"mod.a","session_code":"HOST1-00001"})");
  EXPECT_TRUE(rig.manager->hasSpecificHostedSession());
  ASSERT_EQ(rig.manager->uniqueHostedSessions().size(), 1u);
  auto page = rig.manager->uiSnapshot(rig.mods);
  EXPECT_EQ(page.HostSessionCode, shown);
  EXPECT_EQ(page.HostModID, "mod.a");
  EXPECT_EQ(page.HostConnectedClients, 2);
  // The marker lands in the mod's dynamic data path. Reading it back yields the shown code and the
  // mod's own id rather than corvane_host.
  rig.manager->writeHostedSessionRestoreMarkers(*hosted);
  EXPECT_EQ(readAudioSessionRestoreMarker(rig.mods[0].DynamicDataPath).SessionCode, shown);
  EXPECT_EQ(readAudioSessionRestoreMarker(rig.mods[0].DynamicDataPath).ModID, "mod.a");
  rig.manager->syncHostedSessions();  // the takeover confirmed it
  EXPECT_EQ(rig.services->count(kHeartbeat), 1u);
  // Asking again changes nothing.
  ASSERT_EQ(*rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", true), *hosted);
  // The repeat request is served from the table, so heartbeats plus creates still total the single
  // takeover heartbeat.
  EXPECT_EQ(rig.services->count(kHeartbeat) + rig.services->count(kCreate), 1u);

  // The placeholder is already taken, so the second mod gets a plain create with resume_only
  // false. The page keeps showing the first mod's code.
  rig.services->answer(kCreate, created("MODBB-22222", "mod.b"));
  auto second = rig.manager->ensureHostedSession(rig.mods[1].DynamicDataPath, "mod.b", true);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*second)->SessionCode, "MODBB-22222");
  EXPECT_EQ(text(rig.services->calls(kCreate).back().payload), R"({"mod_id":"mod.b","resume_only":false})");
  EXPECT_EQ(rig.manager->uniqueHostedSessions().size(), 2u);
  EXPECT_EQ(rig.manager->uiSnapshot(rig.mods).HostSessionCode, shown);
}

// The takeover's heartbeat fails: a forgotten placeholder makes way for a new session;
// any other failure leaves the placeholder as it was and the command is tried again.
TEST(HostedSessionTable, FailedTakeoverOfThePlaceholder) {
  // Each case gives the heartbeat failure message, whether ensureHostedSession succeeds, and the
  // code and mod id left in the table afterwards.
  struct Case {
    const char* failure;
    bool ok;
    const char* codeAfter;
    const char* modIDAfter;
  };
  // "not found" and "expired" are matched regardless of case, and they lead to a fresh create
  // answering MODAA-11111. A timeout or rate limit returns the error and keeps the placeholder
  // untouched.
  const Case cases[] = {
      {"Session not found", true, "MODAA-11111", "mod.a"},
      {"session expired", true, "MODAA-11111", "mod.a"},
      {"service request timed out", false, "HOST1-00001", "corvane_host"},
      {"Rate limit exceeded", false, "HOST1-00001", "corvane_host"},
  };
  for (const Case& c : cases) {
    SessionRig rig;
    ASSERT_FALSE(rig.manager->configureHostMode().has_value());
    rig.services->fail(kHeartbeat, c.failure);
    rig.services->answer(kCreate, created("MODAA-11111", "mod.a"));

    auto hosted = rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", true);
    ASSERT_EQ(hosted.ok(), c.ok) << c.failure;
    if (!c.ok) {
      // The service's failure message is passed back verbatim as the error.
      EXPECT_EQ(hosted.error().message, c.failure);
    }
    auto sessions = rig.manager->uniqueHostedSessions();
    ASSERT_EQ(sessions.size(), 1u) << c.failure;
    EXPECT_EQ(sessions[0]->SessionCode, c.codeAfter) << c.failure;
    EXPECT_EQ(sessions[0]->ModID, c.modIDAfter) << c.failure;
    EXPECT_EQ(rig.manager->uiSnapshot(rig.mods).HostSessionCode, c.codeAfter) << c.failure;
    // A specific session exists only when the takeover was replaced by a new session; a kept
    // placeholder leaves none.
    EXPECT_EQ(rig.manager->hasSpecificHostedSession(), c.ok) << c.failure;
    if (c.ok) continue;
    // The next outbox pass asks again and takes it over.
    auto again = rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", true);
    ASSERT_TRUE(again.ok()) << c.failure;
    EXPECT_EQ((*again)->SessionCode, "HOST1-00001") << c.failure;
    EXPECT_EQ(rig.services->count(kCreate), 1u) << c.failure;
  }
}

// The empty key is the default slot. A later request under a mod key, with the mod id in another
// case, reuses that session without a call and then counts as a specific session.
TEST(HostedSessionTable, DefaultSessionOfTheSameModIsReusedWithoutACall) {
  SessionRig rig;
  rig.services->answer(kCreate, created("MODAA-11111", "mod.a"));
  auto first = rig.manager->ensureHostedSession("", "mod.a", true);
  ASSERT_TRUE(first.ok());
  EXPECT_FALSE(rig.manager->hasSpecificHostedSession());

  auto second = rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "MOD.A", true);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*second, *first);
  EXPECT_EQ(rig.services->count(kCreate), 1u);
  EXPECT_TRUE(rig.manager->hasSpecificHostedSession());
}

// A key already holding mod.a's session, asked for mod.b, does not hand that session over; a
// second create is made.
TEST(HostedSessionTable, ModKeyHoldingAnotherModsSessionGetsItsOwn) {
  SessionRig rig;
  rig.services->answer(kCreate, created("MODAA-11111", "mod.a"));
  rig.services->answer(kCreate, created("MODBB-22222", "mod.b"));
  const std::string key = rig.mods[0].DynamicDataPath;
  ASSERT_TRUE(rig.manager->ensureHostedSession(key, "mod.a", true).ok());
  auto other = rig.manager->ensureHostedSession(key, "mod.b", true);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->SessionCode, "MODBB-22222");
  EXPECT_EQ(rig.services->count(kCreate), 2u);
}

// An answer with no session_code is an error. Nothing is stored, not even under the default key.
TEST(HostedSessionTable, CreateAnswerWithoutCodeFailsAndStoresNothing) {
  SessionRig rig;
  rig.services->answer(kCreate, json::Value::object());
  auto hosted = rig.manager->ensureHostedSession("", "", true);
  ASSERT_FALSE(hosted.ok());
  EXPECT_EQ(hosted.error().message, "service did not return a session code");
  EXPECT_TRUE(rig.manager->uniqueHostedSessions().empty());
}

TEST(HostedSessionTable, ModIDUpdateRules) {
  struct Case {
    const char* key;
    const char* current;
    const char* requested;
    bool update;
  };
  // Under the host key, corvane_host never replaces a real id but fills an empty one, and a real
  // id replaces corvane_host. Under a mod key, a change of case or a blank request is ignored,
  // while an empty current id takes the request.
  const Case cases[] = {
      {"__corvane_host__", "mod.a", "corvane_host", false},  // the placeholder never replaces a real id
      {"__corvane_host__", "", "corvane_host", true},
      {"__corvane_host__", "corvane_host", "mod.a", true},
      {"/data/ModA", "mod.a", "MOD.A", false},
      {"/data/ModA", "mod.a", "  ", false},
      {"/data/ModA", "", "mod.a", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shouldUpdateHostedModID(c.key, c.current, c.requested), c.update)
        << c.key << " " << c.current << " -> " << c.requested;
  }
  // Through the table: a placeholder request leaves the default session's real id.
  SessionRig rig;
  // The default session is created for mod.a. A later placeholder request for the same slot must
  // return it with mod.a intact.
  rig.services->answer(kCreate, created("MODAA-11111", "mod.a"));
  ASSERT_TRUE(rig.manager->ensureHostedSession("", "mod.a", true).ok());
  auto again = rig.manager->ensureHostedSession("", "corvane_host", true);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->ModID, "mod.a");
}

TEST(HostedSessionTable, MemberCountComesFromTheSessionObjectFirst) {
  struct Case {
    const char* answer;
    int64_t members;
  };
  // The nested session's member_count wins (3 over 5). The top level is read only when there is no
  // session object, so a session without the field gives 0 even beside a top-level 5. A numeric
  // string "4" reads as 4.
  const Case cases[] = {
      {R"({"session":{"member_count":3},"member_count":5})", 3},
      {R"({"member_count":5})", 5},
      {R"({"session":{"mod_id":"x"},"member_count":5})", 0},
      {R"({"session":{"member_count":"4"}})", 4},
      {R"({})", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(extractAudioSessionMemberCount(json::Value::parse(c.answer)), c.members) << c.answer;
  }
  // A missing answer counts as zero members, the same as an empty object.
  EXPECT_EQ(extractAudioSessionMemberCount(std::nullopt), 0);
}

// The placeholder is marked alive at creation, so at 7000 ms no heartbeat is due. At 8000 ms one
// goes out. Its answer sets MemberCount to 2 and re-marks the session, so a pass 2000 ms later
// sends nothing.
TEST(HostedSessionHeartbeat, SentOnceEightSecondsHavePassed) {
  SessionRig rig;
  ASSERT_FALSE(rig.manager->configureHostMode().has_value());
  rig.advance(7000);
  rig.manager->syncHostedSessions();
  EXPECT_EQ(rig.services->count(kHeartbeat), 0u);

  rig.services->answer(kHeartbeat, json::Value::parse(R"({"session":{"member_count":2}})"));
  rig.advance(1000);
  rig.manager->syncHostedSessions();
  ASSERT_EQ(rig.services->count(kHeartbeat), 1u);
  EXPECT_EQ(rig.manager->uniqueHostedSessions()[0]->MemberCount, 2);
  // Confirmed now: the next pass two seconds later sends nothing.
  rig.advance(2000);
  rig.manager->syncHostedSessions();
  EXPECT_EQ(rig.services->count(kHeartbeat), 1u);
}

TEST(HostedSessionHeartbeat, NoHeartbeatsInClientMode) {
  SessionRig rig;
  ASSERT_TRUE(rig.manager->ensureHostedSession("", "", true).ok());
  // Switching to client mode stops heartbeats even though the hosted session stays in the table.
  ASSERT_FALSE(rig.manager->writeConfig("client", "ABCDE-12345").has_value());
  rig.manager->syncHostedSessions();
  EXPECT_EQ(rig.services->count(kHeartbeat), 0u);
}

TEST(HostedSessionHeartbeat, ForgottenSessionIsRecreatedForTheSameMod) {
  // A heartbeat failure naming a missing or expired session, in any case, triggers a create for
  // the same mod. The fresh session replaces the old one in the table with no error recorded.
  for (const char* message : {"Session not found", "session EXPIRED"}) {
    SessionRig rig;
    rig.services->answer(kCreate, created("MODAA-11111", "mod.a"));
    ASSERT_TRUE(rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", true).ok());
    rig.services->fail(kHeartbeat, message);
    rig.services->answer(kCreate, created("MODAA-22222", "mod.a"));

    rig.manager->syncHostedSessions();
    auto creates = rig.services->calls(kCreate);
    ASSERT_EQ(creates.size(), 2u) << message;
    // The recreate is a full create (resume_only false), not an attempt to resume the forgotten
    // code.
    EXPECT_EQ(text(creates[1].payload), R"({"mod_id":"mod.a","resume_only":false})");
    auto sessions = rig.manager->uniqueHostedSessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0]->SessionCode, "MODAA-22222");
    EXPECT_FALSE(rig.manager->hasSpecificHostedSession());  // the default key only
    EXPECT_EQ(rig.manager->lastError(), "");
    rig.manager->syncHostedSessions();  // marked when recreated
    EXPECT_EQ(rig.services->count(kHeartbeat), 1u);
  }
}

// Any other failure keeps the session and records the message behind the prefix "Host session
// refresh failed: ".
TEST(HostedSessionHeartbeat, OtherFailuresKeepTheSessionAndReport) {
  SessionRig rig;
  ASSERT_TRUE(rig.manager->ensureHostedSession("", "", true).ok());
  rig.services->fail(kHeartbeat, "service request timed out");
  rig.manager->syncHostedSessions();
  EXPECT_EQ(rig.manager->lastError(), "Host session refresh failed: service request timed out");
  EXPECT_EQ(rig.manager->uniqueHostedSessions().size(), 1u);
  // Not marked: the next pass tries again.
  rig.manager->syncHostedSessions();
  EXPECT_EQ(rig.services->count(kHeartbeat), 2u);
}

// Both close and suspend end each distinct session once, sending only its code. They empty the
// table and stop that session's synced playback.
TEST(HostedSessionEnd, ClearClosesAndSuspendSuspendsEachSessionOnceAndSilencesIt) {
  for (const std::string service : {"corvane.audio_session.close", "corvane.audio_session.suspend"}) {
    SessionRig rig;
    rig.services->answer(kCreate, created("MODAA-11111", "mod.a"));
    auto hosted = rig.manager->ensureHostedSession(rig.mods[0].DynamicDataPath, "mod.a", true);
    ASSERT_TRUE(hosted.ok());
    AudioSessionTrack t = rig.track("music");
    (*hosted)->State.Tracks["music"] = t;
    rig.manager->scheduleTrackPlayback("MODAA-11111", t);
    // Active playback keys take the form synced:<session code>:<track id>.
    ASSERT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:MODAA-11111:music"});

    if (service == "corvane.audio_session.close") {
      rig.manager->clearHostedSessions();
    } else {
      rig.manager->suspendHostedSessions();
    }
    auto calls = rig.services->calls(service);
    ASSERT_EQ(calls.size(), 1u) << service;  // stored under two keys, ended once
    EXPECT_EQ(text(calls[0].payload), R"({"session_code":"MODAA-11111"})");
    EXPECT_TRUE(rig.manager->uniqueHostedSessions().empty());
    EXPECT_TRUE(rig.activeKeys().empty());
  }
}

// A 59-second-old marker is reclaimed with one heartbeat and written again. A 61-second-old one is
// ignored and deleted, and no error is returned either way.
TEST(HostedSessionRestore, MarkerAgeDecidesWhetherItIsUsed) {
  struct Case {
    int64_t ageSeconds;
    bool reclaimed;
  };
  for (const Case c : {Case{59, true}, Case{61, false}}) {
    SessionRig rig;
    rig.touchMailbox(0);
    writeMarker(rig, 0, "MARKA-00001", c.ageSeconds);
    // The restore returns whether anything was reclaimed, paired with an optional error.
    auto [restored, err] = rig.manager->restoreHostedSessionsFromMarkers(true);
    EXPECT_FALSE(err.has_value());
    EXPECT_EQ(restored, c.reclaimed) << c.ageSeconds;
    EXPECT_EQ(rig.services->count(kHeartbeat), c.reclaimed ? 1u : 0u);
    // A used marker is written again at once; a stale one is deleted on read.
    EXPECT_EQ(rig.hasMarker(0), c.reclaimed);
  }
}

// The marker is only 1 second old, yet nothing is reclaimed and it stays on disk. The mod's
// activity, and not only the marker's age, decides the restore.
TEST(HostedSessionRestore, ModTheGameDoesNotRunIsNotReclaimed) {
  SessionRig rig;
  rig.touchMailbox(0, 16);
  writeMarker(rig, 0, "MARKA-00001", 1);
  auto [restored, err] = rig.manager->restoreHostedSessionsFromMarkers(true);
  EXPECT_FALSE(restored);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(rig.services->count(kHeartbeat), 0u);
  EXPECT_TRUE(rig.hasMarker(0));
}

// The server answers with no tracks, so the marker's three tracks are kept in the restored state.
// Only the two that are not paused start playing.
TEST(HostedSessionRestore, MarkerTracksPlayWhenTheServerKeptNone) {
  SessionRig rig;
  rig.touchMailbox(0);
  AudioSessionTrack a = rig.track("a");
  AudioSessionTrack b = rig.track("b");
  AudioSessionTrack paused = rig.track("paused");
  paused.EventType = "PAUSE";
  // The lower-case code in the marker is sent upper-cased in the heartbeat, and that payload
  // carries no mod id.
  writeMarker(rig, 0, "marka-00001", 5, {a, b, paused});
  rig.services->answer(kHeartbeat, json::Value::parse(R"({"session":{"mod_id":"mod.a"},"state":{"tracks":{}}})"));

  auto [restored, err] = rig.manager->restoreHostedSessionsFromMarkers(true);
  ASSERT_TRUE(restored);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(text(rig.services->calls(kHeartbeat)[0].payload), R"({"session_code":"MARKA-00001"})");
  auto state = rig.hostedState("MARKA-00001");
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->Tracks.size(), 3u);
  EXPECT_EQ(rig.activeKeys(), (std::vector<std::string>{"synced:MARKA-00001:a", "synced:MARKA-00001:b"}));
  EXPECT_TRUE(rig.manager->hasSpecificHostedSession());
  // The mod id comes from the heartbeat answer's session object.
  EXPECT_EQ(rig.manager->uniqueHostedSessions()[0]->ModID, "mod.a");
}

// Three markers get heartbeat failures in order: boom, Session Not Found, bang. Every mod is still
// tried. Only the not-found marker is deleted, and the reported error is the first one, formatted
// as "restore <mod name> failed: <message>".
TEST(HostedSessionRestore, NotFoundDeletesTheMarkerAndOtherFailuresKeepTheFirst) {
  SessionRig rig(3);
  for (int i = 0; i < 3; ++i) {
    rig.touchMailbox(i);
    writeMarker(rig, i, "MARK" + std::string(1, static_cast<char>('A' + i)) + "-00001", 1);
  }
  rig.services->fail(kHeartbeat, "boom");
  rig.services->fail(kHeartbeat, "Session Not Found");
  rig.services->fail(kHeartbeat, "bang");

  auto [restored, err] = rig.manager->restoreHostedSessionsFromMarkers(true);
  EXPECT_FALSE(restored);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "restore ModA failed: boom");
  EXPECT_TRUE(rig.hasMarker(0));
  EXPECT_FALSE(rig.hasMarker(1));
  EXPECT_TRUE(rig.hasMarker(2));
  EXPECT_EQ(rig.services->count(kHeartbeat), 3u);
}

TEST(HostedSessionRestore, ReclaimWithBadCodeFails) {
  SessionRig rig;
  // ABCDE-1234 is refused before any heartbeat, with the same message as a missing code.
  auto r = rig.manager->resumeHostedSessionByCode(rig.mods[0].DynamicDataPath, "ABCDE-1234", "mod.a", {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "session code is required");
  EXPECT_EQ(rig.services->count(kHeartbeat), 0u);
}

// Resuming a different code under the same key stops the old session's playing and armed tracks.
// It drops the old session from every slot and writes the key's marker.
TEST(HostedSessionRestore, ReclaimReplacingAnotherCodeSilencesTheOldOne) {
  SessionRig rig;
  const std::string key = rig.mods[0].DynamicDataPath;
  rig.services->answer(kCreate, created("OLDAA-00001", "mod.a"));
  ASSERT_TRUE(rig.manager->ensureHostedSession(key, "mod.a", true).ok());
  rig.manager->scheduleTrackPlayback("OLDAA-00001", rig.track("playing"));
  AudioSessionTrack later = rig.track("armed");
  // A start 5000 ms ahead is scheduled rather than active, so there is one active key and one
  // scheduled track.
  later.StartAtMs = rig.now() + 5000;
  rig.manager->scheduleTrackPlayback("OLDAA-00001", later);
  ASSERT_EQ(rig.activeKeys().size(), 1u);
  ASSERT_EQ(rig.manager->scheduledCount(), 1u);

  auto r = rig.manager->resumeHostedSessionByCode(key, "NEWAA-00002", "mod.a", {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(rig.activeKeys().empty());
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
  // The old session was the default one too: it is not kept alive there.
  auto sessions = rig.manager->uniqueHostedSessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]->SessionCode, "NEWAA-00002");
  EXPECT_TRUE(rig.hasMarker(0));
}

// stopSessionPlaybackExcept matches the whole session code. Stopping ABCDE-1234 leaves
// ABCDE-12345's playing and armed tracks alone, even though their keys begin with the shorter
// code's text.
TEST(HostedSessionPlayback, StopExceptKeepsOtherSessionsWhoseCodeLooksLikeAPrefix) {
  SessionRig rig;
  for (const char* id : {"a", "b"}) rig.manager->scheduleTrackPlayback("ABCDE-12345", rig.track(id));
  rig.manager->scheduleTrackPlayback("ABCDE-1234", rig.track("c"));
  AudioSessionTrack armed = rig.track("d");
  armed.StartAtMs = rig.now() + 3000;
  rig.manager->scheduleTrackPlayback("ABCDE-12345", armed);
  ASSERT_EQ(rig.activeKeys().size(), 3u);

  rig.manager->stopSessionPlaybackExcept("ABCDE-1234", {});
  EXPECT_EQ(rig.activeKeys(), (std::vector<std::string>{"synced:ABCDE-12345:a", "synced:ABCDE-12345:b"}));
  EXPECT_EQ(rig.manager->scheduledCount(), 1u);

  // Keys in the except list keep playing. b is stopped, and the armed track d is dropped from the
  // schedule.
  rig.manager->stopSessionPlaybackExcept("ABCDE-12345", {"synced:ABCDE-12345:a"});
  EXPECT_EQ(rig.activeKeys(), std::vector<std::string>{"synced:ABCDE-12345:a"});
  EXPECT_EQ(rig.manager->scheduledCount(), 0u);
}

// A file just written is recent within 15 seconds but not within a 0 ms window, and a missing file
// never is. Once its mtime is set 16 seconds back, it is no longer recent within 15 seconds.
TEST(HostedSessionFiles, RecentFileWindow) {
  TempDir dir;
  const std::string path = dir / "outbox.json";
  writeText(path, "[]");
  EXPECT_TRUE(isRecentFile(path, std::chrono::seconds(15)));
  EXPECT_FALSE(isRecentFile(path, std::chrono::milliseconds(0)));
  EXPECT_FALSE(isRecentFile(dir / "missing.json", std::chrono::seconds(15)));
  struct utimbuf old{};
  old.actime = old.modtime = static_cast<time_t>(unixSeconds() - 16);
  ::utime(path.c_str(), &old);
  EXPECT_FALSE(isRecentFile(path, std::chrono::seconds(15)));
  // After the age change, the outbox alone no longer makes the mod active. A freshly written
  // inbox.state.json does, while an empty third field keeps the mod inactive.
  MonitoredMod mod{"ModA", dir.path(), dir.path()};
  EXPECT_FALSE(isModActiveForRestore(mod));
  writeText(dir / "inbox.state.json", "{}");
  EXPECT_TRUE(isModActiveForRestore(mod));
  EXPECT_FALSE(isModActiveForRestore(MonitoredMod{"ModA", dir.path(), ""}));
}

}  // namespace
}  // namespace corvane::testing
