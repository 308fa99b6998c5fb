// The session services called directly, on a clock the test sets: codes, windows,
// members, who may do what, and the bounds on what one client can make the relay keep.
#include "relay/session_services.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "await_in.h"
#include "relay/memory_session_store.h"
#include "relay/session_codes.h"

namespace corvane::relay {
namespace {

// The fixed clock reading all tests start from; it is far above zero, so windows measured back
// from it never go below zero.
constexpr int64_t kStart = 1'700'000'000'000;
// Milliseconds per second, for writing windows as counts of seconds.
constexpr int64_t kSecond = 1000;

using corvane::testing::awaitIn;
// The memory store answers at once: each call runs to its end on a loop of the caller's.
using corvane::testing::awaitOk;


// A session service table on a memory store and a private io_context; every call takes the clock
// explicitly, so tests cross windows by choosing nowMs instead of sleeping.
struct Sessions {
  boost::asio::io_context io;
  std::shared_ptr<MemorySessionStore> store = std::make_shared<MemorySessionStore>();
  ServiceTable table;

  // The services are added once, with the settings the test chose, and share the one store.
  explicit Sessions(SessionSettings settings = {}) { addSessionServices(table, store, settings); }

  ServiceResult call(const std::string& client, const std::string& service, json::Value payload, int64_t nowMs) {
    // Builds the service name with the "corvane.audio_session." prefix and an app id of "app-"
    // plus the client token.
    return awaitOk(io, table.call(ServiceRequest{client, "app-" + client, "corvane.audio_session." + service,
                                             std::move(payload), nowMs}));
  }
  // Reads the store directly, bypassing the services, to check what a call actually wrote.
  std::optional<SessionRecord> get(const std::string& code) { return awaitOk(io, store->get(code)); }
  std::string create(const std::string& host, const std::string& modId, int64_t nowMs = kStart) {
    auto result = call(host, "create", {{"mod_id", modId}, {"resume_only", false}}, nowMs);
    // A failed create is reported as a test failure here, and its "" code is still returned.
    EXPECT_FALSE(result.response.contains("error")) << result.response.dump();
    return result.response.value("session_code", "");
  }
  /// The answer's error text, or "" for a success.
  std::string error(const std::string& client, const std::string& service, const std::string& code, int64_t nowMs) {
    return call(client, service, {{"session_code", code}}, nowMs).response.value("error", "");
  }
  int64_t members(const std::string& host, const std::string& code, int64_t nowMs) {
    // Gives -1 when the answer has no member_count, e.g. on an error, so a failed heartbeat is
    // never read as zero members.
    return call(host, "heartbeat", {{"session_code", code}}, nowMs).response.value("member_count", int64_t{-1});
  }
  void sweep(int64_t nowMs) {
    // awaitIn is handed a coroutine that runs the table's sweep at the given time and returns true
    // when it ends.
    awaitIn(io, [](const ServiceTable& t, int64_t at) -> boost::asio::awaitable<bool> {
      co_await t.sweep(at);
      co_return true;
    }(table, nowMs));
  }
};

// A store where another writer (say, a second relay instance) changes the session
// just before each of the next `races` writes of a service.
class RacingStore final : public SessionStore {
 public:
  // How many upcoming writes meet another writer; each racing put takes one off.
  int races = 0;
  MemorySessionStore inner;

  Awaitable<std::optional<SessionRecord>> get(std::string code) override { return inner.get(std::move(code)); }
  Awaitable<PutOutcome> put(SessionRecord record) override {
    // Records with a revision of 0 pass straight through, so only writes of a record that carries
    // a revision are raced.
    if (races > 0 && record.revision > 0) {
      --races;
      // Adds a track named "theirs" plus the remaining count and stores it first, so the caller's
      // put meets a changed record; with races = 2 the first race adds theirs1 and the second
      // theirs0.
      auto theirs = co_await inner.get(record.code);
      if (theirs.ok() && *theirs) {
        (*theirs)->state.tracks["theirs" + std::to_string(races)] = SessionTrack{};
        (void)co_await inner.put(**theirs);
      }
    }
    // The caller's write is always handed to the inner store, whose outcome tells the service
    // whether it landed.
    co_return co_await inner.put(std::move(record));
  }
  Awaitable<Done> remove(std::string code) override { return inner.remove(std::move(code)); }
  Awaitable<std::vector<SessionRecord>> hostedBy(std::string host) override { return inner.hostedBy(std::move(host)); }
  Awaitable<size_t> activeCount(SessionWindows windows, int64_t nowMs) override {
    return inner.activeCount(windows, nowMs);
  }
  Awaitable<Admission> admitMember(std::string code, std::string member, int64_t nowMs, MemberCap cap) override {
    return inner.admitMember(std::move(code), std::move(member), nowMs, cap);
  }
  Awaitable<Done> removeMember(std::string code, std::string member) override {
    return inner.removeMember(std::move(code), std::move(member));
  }
  Awaitable<std::vector<std::string>> membersSince(std::string code, int64_t sinceMs) override {
    return inner.membersSince(std::move(code), sinceMs);
  }
  Awaitable<Done> sweep(SessionWindows windows, int64_t nowMs) override { return inner.sweep(windows, nowMs); }
};

TEST(SessionServices, AWriteThatMeetsAnotherReadsAgainAndKeepsBothOrSaysSo) {
  boost::asio::io_context io;
  auto store = std::make_shared<RacingStore>();
  ServiceTable table;
  addSessionServices(table, store, SessionSettings{});
  auto call = [&](const std::string& service, json::Value payload, int64_t nowMs) {
    return awaitOk(io, table.call(ServiceRequest{"host", "app-host", "corvane.audio_session." + service,
                                             std::move(payload), nowMs}));
  };
  const std::string code = call("create", {{"mod_id", "mod"}}, kStart).response.value("session_code", "");
  ASSERT_FALSE(code.empty());

  // The broadcast's writes meet another writer twice; the service must read again after each, and
  // its stored state ends with all three tracks.
  store->races = 2;
  auto played = call("broadcast",
                     {{"session_code", code}, {"event", {{"type", "play"}, {"track_id", "mine"}, {"asset_id", "a.mp3"}}}},
                     kStart + kSecond);
  EXPECT_FALSE(played.response.contains("error")) << played.response.dump();
  auto stored = awaitOk(io, store->get(code));
  ASSERT_TRUE(stored);
  for (const char* track : {"mine", "theirs0", "theirs1"}) EXPECT_EQ(stored->state.tracks.count(track), 1u) << track;
  EXPECT_EQ(played.response["state"]["tracks"].size(), 3u);  // the answer shows what was stored

  store->races = 100;  // another writer always first: the call says so instead of overwriting
  auto busy = call("heartbeat", {{"session_code", code}}, kStart + 2 * kSecond);
  EXPECT_EQ(busy.response.value("error", ""), "session is busy; try again");
  // heartbeatAtMs still holds the create time, so the refused heartbeat wrote nothing.
  EXPECT_EQ(awaitOk(io, store->get(code)).value().heartbeatAtMs, kStart);  // the heartbeat did not land
}

TEST(SessionCodes, NormaliseAndComeFromTheUnambiguousAlphabet) {
  const struct {
    const char* given;
    const char* normal;
  } cases[] = {
      {"abcdefghjk", "ABCDE-FGHJK"}, {" a-b-c-d-e-f-g-h-j-k ", "ABCDE-FGHJK"}, {"abcde fghjk", "ABCDE-FGHJK"},
      {"ABCDE-FGHJ", ""},            {"ABCDE-FGHJKL", ""},                   {"", ""},
  };
  // Case folded, spaces and dashes dropped, then split five and five; nine or eleven characters,
  // or none, give "".
  for (const auto& c : cases) EXPECT_EQ(normalizeSessionCode(c.given), c.normal) << c.given;

  std::set<std::string> codes;
  const std::regex form("[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}");
  // Each of 200 new codes must match the form and differ from every other.
  for (int i = 0; i < 200; ++i) {
    auto code = newSessionCode();
    ASSERT_TRUE(code.ok());
    EXPECT_TRUE(std::regex_match(*code, form)) << *code;
    codes.insert(*code);
  }
  EXPECT_EQ(codes.size(), 200u);
}

// A record with only the three times set; a zero suspendedAtMs or expiredAtMs means that time was
// never set.
SessionRecord recordAt(int64_t heartbeatAtMs, int64_t suspendedAtMs = 0, int64_t expiredAtMs = 0) {
  SessionRecord record;
  record.heartbeatAtMs = heartbeatAtMs;
  record.suspendedAtMs = suspendedAtMs;
  record.expiredAtMs = expiredAtMs;
  return record;
}

TEST(SessionPhase, FollowsTheWindows) {
  const SessionWindows windows;  // 45 s, 120 s suspended, expired kept 600 s
  const struct {
    SessionRecord record;
    int64_t at;
    SessionPhase phase;
  } cases[] = {
      {recordAt(0), 45 * kSecond, SessionPhase::live},
      {recordAt(0), 45 * kSecond + 1, SessionPhase::expired},
      {recordAt(0), 645 * kSecond + 1, SessionPhase::gone},
      {recordAt(0, 10), 120 * kSecond + 10, SessionPhase::suspended},
      {recordAt(0, 10), 120 * kSecond + 11, SessionPhase::expired},
      {recordAt(0, 0, 5), 5, SessionPhase::expired},
      {recordAt(0, 0, 5), 600 * kSecond + 6, SessionPhase::gone},
  };
  // With a heartbeat at 0, the session is live through 45 s, expired from 45 s + 1 ms and gone
  // after 645 s; suspended at 10 ms it holds until 120 s + 10 ms; expired at 5 ms it is gone from
  // 600 s + 6 ms.
  for (const auto& c : cases) EXPECT_EQ(sessionPhase(c.record, windows, c.at), c.phase) << c.at;
}

TEST(SessionServices, ASessionWithoutHeartbeatsExpiresThenIsForgotten) {
  SessionSettings settings;
  // One session per host, so the create after expiry shows that an expired session no longer
  // counts against its host.
  settings.maxSessionsPerHost = 1;
  Sessions s(settings);
  std::string code = s.create("host", "mod");
  // The heartbeat at 40 s restarts the 45 s window, which is why the check at 86 s is 46 s later.
  EXPECT_EQ(s.error("host", "heartbeat", code, kStart + 40 * kSecond), "");
  EXPECT_EQ(s.error("member", "join", code, kStart + 40 * kSecond), "");
  const int64_t late = kStart + 86 * kSecond;  // 46 s after the last heartbeat
  EXPECT_EQ(s.error("member", "join", code, late), "session expired");
  EXPECT_EQ(s.error("host", "heartbeat", code, late), "session expired");
  // It no longer counts against the host: a new one may be made at once.
  EXPECT_NE(s.create("host", "mod", late), code);
  // The sweep marks the record expired and keeps it, but drops its members.
  s.sweep(late);
  auto kept = s.get(code);
  ASSERT_TRUE(kept);
  EXPECT_GT(kept->expiredAtMs, 0);
  EXPECT_TRUE(awaitOk(s.io, s.store->membersSince(code, 0)).empty());
  // More than 600 s after it expired the session reads as not found, even before a sweep removes
  // the record.
  EXPECT_EQ(s.error("member", "join", code, late + 601 * kSecond), "session not found");
  s.sweep(late + 601 * kSecond);
  EXPECT_FALSE(s.get(code));
}

TEST(SessionServices, ASuspendedSessionIsOfflineUntilItsHostReclaimsIt) {
  Sessions s;
  std::string code = s.create("host", "mod");
  EXPECT_EQ(s.error("host", "suspend", code, kStart), "");
  // 119 s is still inside the 120 s suspension window.
  EXPECT_EQ(s.error("member", "join", code, kStart + 119 * kSecond), "host offline");
  // Only the host can bring it back.
  EXPECT_EQ(s.error("member", "heartbeat", code, kStart + 119 * kSecond), "only the session's host may heartbeat it");
  // A host heartbeat inside the window makes the session live again, so the member can join.
  EXPECT_EQ(s.error("host", "heartbeat", code, kStart + 119 * kSecond), "");
  EXPECT_EQ(s.error("member", "join", code, kStart + 119 * kSecond), "");
  EXPECT_EQ(s.error("host", "suspend", code, kStart + 130 * kSecond), "");
  // Suspended again at 130 s, so 251 s is 121 s later, past the 120 s window.
  EXPECT_EQ(s.error("host", "heartbeat", code, kStart + 251 * kSecond), "session expired");
}

TEST(SessionServices, MembersCountWhileTheyComeBackAndOnlyTheyGetEvents) {
  Sessions s;
  std::string code = s.create("host", "mod");
  EXPECT_EQ(s.error("b", "join", code, kStart), "");
  EXPECT_EQ(s.error("c", "join", code, kStart), "");
  EXPECT_EQ(s.error("host", "join", code, kStart), "");  // the host does not count
  EXPECT_EQ(s.members("host", code, kStart), 2);
  EXPECT_EQ(s.error("b", "join", code, kStart + 20 * kSecond), "");  // again: still one member
  EXPECT_EQ(s.members("host", code, kStart + 20 * kSecond), 2);
  const int64_t later = kStart + 35 * kSecond;  // c silent for 35 s
  // b came back at 20 s and still counts, while c's last join is 35 s old and no longer counts.
  EXPECT_EQ(s.members("host", code, later), 1);
  auto played = s.call("host", "broadcast", {{"session_code", code}, {"event", {{"type", "stop_all"}}}}, later);
  // Only the member that still counts gets the push; the host is never a recipient.
  ASSERT_EQ(played.pushes.size(), 1u);
  EXPECT_EQ(played.pushes[0].recipient, "b");
  EXPECT_EQ(played.pushes[0].event["channel"], "audio_session_event");
  EXPECT_EQ(played.pushes[0].event["session_code"], code);
  EXPECT_EQ(s.error("b", "leave", code, later), "");
  EXPECT_EQ(s.members("host", code, later), 0);
  EXPECT_EQ(s.error("b", "leave", "ZZZZZ-ZZZZZ", later), "");  // leaving nothing is fine
}

TEST(SessionServices, OnlyTheHostActsOnItsSession) {
  Sessions s;
  std::string code = s.create("host", "mod");
  ASSERT_EQ(s.error("b", "join", code, kStart), "");
  const json::Value state = {{"tracks", {{"x", {{"asset_id", "x.mp3"}}}}}, {"updated_at", 1}};
  const struct {
    const char* service;
    json::Value extra;
    const char* error;
  } cases[] = {
      {"heartbeat", {}, "only the session's host may heartbeat it"},
      {"close", {}, "only the session's host may close it"},
      {"suspend", {}, "only the session's host may suspend it"},
      {"sync_state", {{"state", state}}, "only the session's host may sync its state"},
      {"broadcast", {{"event", {{"type", "play"}, {"track_id", "x"}}}}, "only the session's host may broadcast to it"},
  };
  for (const auto& c : cases) {
    // An empty extra is not an object, so it is replaced before session_code is added.
    json::Value payload = c.extra.is_object() ? c.extra : json::Value::object();
    payload["session_code"] = code;
    auto result = s.call("b", c.service, payload, kStart);
    EXPECT_EQ(result.response.value("error", ""), c.error);
    // No refusal pushes an event.
    EXPECT_TRUE(result.pushes.empty());
  }
  // Nothing changed: the session is live, whole and without tracks.
  auto joined = s.call("b", "join", {{"session_code", code}}, kStart);
  EXPECT_EQ(joined.response["state"]["tracks"], json::Value::object());
  EXPECT_EQ(joined.response["member_count"], 1);
}

TEST(SessionServices, CreateTakesUpTheHostsOwnSessionForItsMod) {
  Sessions s;
  std::string first = s.create("host", "Mod");
  EXPECT_EQ(s.create("host", "mod"), first);  // live: the same, mod ids compared ignoring case
  auto resumed = s.call("host", "create", {{"mod_id", "MOD"}, {"resume_only", true}}, kStart);
  EXPECT_EQ(resumed.response["session_code"], first);
  // The session keeps the mod id spelt as at its creation, whatever case the resume request used.
  EXPECT_EQ(resumed.response["session"]["mod_id"], "Mod");
  EXPECT_EQ(s.call("host", "create", {{"mod_id", "other"}, {"resume_only", true}}, kStart).response["error"],
            "session not found");
  // Only the host's own sessions are found; another client asking for the same mod gets nothing.
  EXPECT_EQ(s.call("stranger", "create", {{"mod_id", "Mod"}, {"resume_only", true}}, kStart).response["error"],
            "session not found");
  // A suspended session is resumed only on request; otherwise a new one is made.
  ASSERT_EQ(s.error("host", "suspend", first, kStart), "");
  // A plain create does not take back the suspended session; it makes a second one.
  std::string second = s.create("host", "mod", kStart + kSecond);
  EXPECT_NE(second, first);
  ASSERT_EQ(s.error("host", "close", second, kStart + kSecond), "");
  // A resume_only of "yes" is treated here as a request to resume.
  auto reclaimed = s.call("host", "create", {{"mod_id", "mod"}, {"resume_only", "yes"}}, kStart + 2 * kSecond);
  EXPECT_EQ(reclaimed.response["session_code"], first);
  EXPECT_EQ(s.error("b", "join", first, kStart + 2 * kSecond), "");  // live again
  // The second session was closed, so it is not found.
  EXPECT_EQ(s.error("b", "join", second, kStart + 2 * kSecond), "session not found");
}

// A host that shared its placeholder session's code gives that session to the mod that
// plays first: the code stays, its members stay, and the record carries the mod from then on.
TEST(SessionServices, AHeartbeatNamingAModGivesTheHostsSessionToThatMod) {
  Sessions s;
  std::string code = s.create("host", "corvane_host");
  ASSERT_EQ(s.error("b", "join", code, kStart), "");
  const struct {
    const char* client;
    json::Value modId;
    const char* error;
    const char* modAfter;
  } cases[] = {
      {"host", "beeps", "", "beeps"},
      {"host", nullptr, "", "beeps"},  // a heartbeat without a mod keeps the one it has
      {"host", "  ", "", "beeps"},
      {"b", "other", "only the session's host may heartbeat it", "beeps"},
      {"host", std::string(1025, 'm'), "mod_id is longer than 1024 bytes", "beeps"},
  };
  for (const auto& c : cases) {
    json::Value payload{{"session_code", code}};
    if (!c.modId.is_null()) payload["mod_id"] = c.modId;
    auto answer = s.call(c.client, "heartbeat", payload, kStart + kSecond);
    EXPECT_EQ(answer.response.value("error", ""), c.error) << payload.dump();
    // An empty error text marks a case that must succeed.
    if (!*c.error) {
      EXPECT_EQ(answer.response["session"]["mod_id"], c.modAfter);
      EXPECT_EQ(answer.response["member_count"], 1);
    }
    // The stored mod id after each case, including the refused ones, which leave it as it was.
    EXPECT_EQ(s.get(code)->modId, c.modAfter) << payload.dump();
  }
  EXPECT_EQ(s.call("b", "join", {{"session_code", code}}, kStart + kSecond).response["session"]["mod_id"], "beeps");
  // A restarted host asking for its mod's session gets this one; the placeholder's id
  // no longer finds it.
  ASSERT_EQ(s.error("host", "suspend", code, kStart + kSecond), "");
  auto reclaimed = s.call("host", "create", {{"mod_id", "beeps"}, {"resume_only", true}}, kStart + 2 * kSecond);
  EXPECT_EQ(reclaimed.response["session_code"], code);
  // Under the placeholder's mod id the session is no longer found, so create makes a new one.
  EXPECT_NE(s.create("host", "corvane_host", kStart + 2 * kSecond), code);
}

TEST(SessionServices, BoundsKeepWhatOneClientCanMakeTheRelayKeepSmall) {
  SessionSettings settings;
  settings.maxSessions = 20;
  settings.maxMembersPerSession = 2;
  Sessions s(settings);
  // The host fills its limit of 16 sessions, one per mod.
  for (int i = 0; i < 16; ++i) s.create("host", "mod" + std::to_string(i));
  EXPECT_EQ(s.call("host", "create", {{"mod_id", "one more"}}, kStart).response["error"],
            "a client may host at most 16 sessions at once");
  // A live session for the same mod is returned again, so "other" hosts only one.
  for (int i = 0; i < 4; ++i) s.create("other", "mod");  // the same live session each time
  // 16 + 1 + 3 sessions reach the relay-wide limit of 20.
  for (int i = 0; i < 3; ++i) s.create("host" + std::to_string(i), "mod");
  // A client hosting nothing is refused once the relay holds 20 sessions.
  EXPECT_EQ(s.call("late", "create", {{"mod_id", "mod"}}, kStart).response["error"],
            "the relay hosts as many sessions as it may; try again later");

  // "other" hosts exactly one session, the one its four creates returned.
  std::string code = awaitOk(s.io, s.store->hostedBy("other")).at(0).code;
  EXPECT_EQ(s.error("m1", "join", code, kStart), "");
  EXPECT_EQ(s.error("m2", "join", code, kStart), "");
  EXPECT_EQ(s.error("m3", "join", code, kStart), "session is full (2 members)");
  EXPECT_EQ(s.error("m1", "join", code, kStart), "");  // a member coming back still fits

  // A client token of 1025 bytes is refused by its length, before the session is looked at.
  EXPECT_EQ(s.error(std::string(1025, 'c'), "join", code, kStart), "client token is longer than 1024 bytes");
  EXPECT_EQ(s.call("other", "create", {{"mod_id", std::string(1025, 'm')}}, kStart).response["error"],
            "mod_id is longer than 1024 bytes");
  // 257 tracks, one more than the limit.
  json::Value tooMany = json::Value::object();
  for (int i = 0; i < 257; ++i) tooMany["tracks"]["t" + std::to_string(i)] = json::Value::object();
  EXPECT_EQ(s.call("other", "sync_state", {{"session_code", code}, {"state", tooMany}}, kStart).response["error"],
            "state holds more than 256 tracks");
  EXPECT_EQ(s.call("other", "sync_state", {{"session_code", code}}, kStart).response["error"],
            "state must be an object");
  // Neither refused sync_state stored anything.
  EXPECT_EQ(s.get(code)->state.tracks.size(), 0u);
  // An empty code is refused as missing, while a code of the wrong form is simply not found.
  EXPECT_EQ(s.error("other", "heartbeat", "", kStart), "session_code is required");
  EXPECT_EQ(s.error("other", "heartbeat", "nonsense", kStart), "session not found");
}

}  // namespace
}  // namespace corvane::relay
