// The synced-audio session services against the real relay, the way two daemons use
// them: a host creates a session and broadcasts, members join by code and get the host's
// events pushed; suspend, reclaim, close and expiry; the per-client call limit.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <thread>

#include "common/clock.h"
#include "relay_http.h"
#include "relay_process.h"
#include "session_peer.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// Polls answer at once, and the call limit is off unless a test sets it.
std::vector<std::string> relayArgs(std::vector<std::string> extra = {}) {
  // Any flags a test passes go after these two defaults, so a test adds settings such as a session
  // expiry or a client share without restating them.
  std::vector<std::string> args = {"--hold-seconds", "0", "--service-calls-per-second", "0"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Each byte goes through unsigned char because std::tolower is undefined for negative char values;
// the result lets a test send a code in loose lower case.
std::string lowered(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

using Peer = SessionPeer;

// An event without a "type" gives "", so a whole push sequence compares as one vector, in arrival
// order.
std::vector<std::string> typesOf(const std::vector<json::Value>& events) {
  std::vector<std::string> types;
  for (const auto& event : events) types.push_back(event.value("type", ""));
  return types;
}

// Every play field is filled so the tests can see which ones the relay copies into the pushed
// event and into the track state; the volume of 1.5 is answered as 1 below.
json::Value play(const std::string& track, int delayMs) {
  return {{"type", "play"},           {"track_id", track}, {"asset_id", track + ".mp3"}, {"asset_hash", "ab12"},
          {"relative_path", track + ".mp3"}, {"delay_ms", delayMs}, {"offset_ms", 250},  {"loop", true},
          {"volume", 1.5}};
}

TEST(RelaySessions, AHostsEventsReachItsMembersAndTheStateFollows) {
  RelayProcess relay(relayArgs());
  Peer host(relay, "host-token"), member(relay, "member-token"), late(relay, "late-token");

  json::Value created = host.call("create", {{"mod_id", "radio"}, {"resume_only", false}});
  const json::Value& answer = created["response"];
  std::string code = answer.value("session_code", "");
  // Two groups of five from an alphabet without I, O, 0 and 1, joined by a dash.
  EXPECT_TRUE(std::regex_match(code, std::regex("[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}"))) << code;
  // The host is not a member of its own session, so a new session counts zero.
  EXPECT_EQ(answer["session"], (json::Value{{"session_code", code}, {"mod_id", "radio"}, {"member_count", 0}}));
  EXPECT_EQ(answer["member_count"], 0);
  EXPECT_EQ(answer["state"]["tracks"], json::Value::object());
  EXPECT_GT(answer["server_now_ms"].get<int64_t>(), 0);
  // The envelope and the response carry the same server clock reading.
  EXPECT_EQ(created["server_now_ms"], answer["server_now_ms"]);

  // The member types the code loosely.
  std::string typed = " " + lowered(code.substr(0, 5)) + " " + lowered(code.substr(6)) + " ";
  // For code ABCDE-FGHJK the member sends " abcde fghjk "; the answer gives back the dashed
  // upper-case form.
  json::Value joined = member.response("join", {{"session_code", typed}});
  EXPECT_EQ(joined.value("error", ""), "");
  EXPECT_EQ(joined["session_code"], code);
  EXPECT_EQ(joined["session"]["mod_id"], "radio");
  EXPECT_EQ(joined["member_count"], 1);
  // The host learns of the join through its heartbeat's count, not through a push.
  EXPECT_EQ(host.response("heartbeat", {{"session_code", code}})["session"]["member_count"], 1);

  // start_at_ms is the relay's own now plus delay_ms, so it must lie between the test's two clock
  // readings plus 1500; this relies on the test and the relay reading the same machine clock.
  int64_t before = unixMillis();
  json::Value played = host.response("broadcast", {{"session_code", code}, {"event", play("t1", 1500)}});
  int64_t after = unixMillis();
  ASSERT_EQ(played.value("error", ""), "");
  int64_t startAt = played["event"]["start_at_ms"].get<int64_t>();
  EXPECT_EQ(startAt, played["server_now_ms"].get<int64_t>() + 1500);
  EXPECT_GE(startAt, before + 1500);
  EXPECT_LE(startAt, after + 1500);
  EXPECT_EQ(played["event"]["volume"], 1);
  const json::Value& track = played["state"]["tracks"]["t1"];
  EXPECT_EQ(track["event_type"], "play");
  EXPECT_EQ(track["start_at_ms"], startAt);
  EXPECT_EQ(track["offset_ms"], 250);
  EXPECT_EQ(track["asset_hash"], "ab12");

  // One poll drains what was queued for the member since it joined, which is only this play.
  auto pushed = member.sessionEvents();
  ASSERT_EQ(pushed.size(), 1u);
  const json::Value& event = pushed[0];
  EXPECT_EQ(event["channel"], "audio_session_event");
  EXPECT_EQ(event["session_code"], code);
  EXPECT_EQ(event["type"], "play");
  EXPECT_EQ(event["track_id"], "t1");
  EXPECT_EQ(event["start_at_ms"], startAt);
  EXPECT_EQ(event["relative_path"], "t1.mp3");
  EXPECT_EQ(event["loop"], true);
  EXPECT_TRUE(event.contains("bridge_event_id"));
  EXPECT_TRUE(host.sessionEvents().empty());  // the host gets its answer, not a push

  // Pause stores the event's offset_ms and sets the track's start_at_ms to 0.
  json::Value paused =
      host.response("broadcast", {{"session_code", code}, {"event", {{"type", "pause"}, {"track_id", "t1"}, {"offset_ms", 6000}}}});
  EXPECT_EQ(paused["state"]["tracks"]["t1"]["event_type"], "pause");
  EXPECT_EQ(paused["state"]["tracks"]["t1"]["offset_ms"], 6000);
  EXPECT_EQ(paused["state"]["tracks"]["t1"]["start_at_ms"], 0);

  // A member joining now gets the state as it stands.
  json::Value lateJoin = late.response("join", {{"session_code", code}});
  // Two members now; the host still does not count.
  EXPECT_EQ(lateJoin["member_count"], 2);
  EXPECT_EQ(lateJoin["state"]["tracks"]["t1"]["event_type"], "pause");

  // t2 plays so the stop that follows can be seen removing only t1.
  host.response("broadcast", {{"session_code", code}, {"event", play("t2", 0)}});
  json::Value stopped = host.response("broadcast", {{"session_code", code}, {"event", {{"type", "stop"}, {"track_id", "t1"}}}});
  EXPECT_EQ(stopped["state"]["tracks"].size(), 1u);
  EXPECT_TRUE(stopped["state"]["tracks"].contains("t2"));
  // stop_all empties the track map and is still echoed back as the event.
  json::Value cleared = host.response("broadcast", {{"session_code", code}, {"event", {{"type", "stop_all"}}}});
  EXPECT_EQ(cleared["state"]["tracks"], json::Value::object());
  EXPECT_EQ(cleared["event"]["type"], "stop_all");

  // Refused events go nowhere, and nobody can post a session event of their own.
  EXPECT_EQ(host.response("broadcast", {{"session_code", code}, {"event", {{"type", "volume"}, {"track_id", "t2"}}}})["error"],
            "event type must be play, pause, stop or stop_all");
  // A play without a track_id is refused like the unknown type above, and neither reaches a
  // member.
  EXPECT_EQ(host.response("broadcast", {{"session_code", code}, {"event", {{"type", "play"}}}})["error"],
            "event track_id is required");
  // A raw send straight onto the session channel, outside any service_request; the send's own
  // answer counts it under "refused".
  auto forged = host.http().send(R"([{"channel":"audio_session_event","session_code":")" + code + R"(","type":"stop_all"}])");
  EXPECT_EQ(forged.json().value_or(json::Value())["refused"], 1);

  // The member gets the four accepted events after the first play, in order, and nothing from the
  // two refused broadcasts or the forged send; the late member joined after the pause, so its list
  // starts at the play of t2.
  EXPECT_EQ(typesOf(member.sessionEvents()), (std::vector<std::string>{"pause", "play", "stop", "stop_all"}));
  EXPECT_EQ(typesOf(late.sessionEvents()), (std::vector<std::string>{"play", "stop", "stop_all"}));
}

TEST(RelaySessions, OnlyTheHostMayActOnItsSession) {
  RelayProcess relay(relayArgs());
  Peer host(relay, "host"), member(relay, "member"), other(relay, "other");
  std::string code = host.response("create", {{"mod_id", "m"}, {"resume_only", false}})["session_code"];
  // other joins as a plain member, to check below that refused acts push nothing to it.
  ASSERT_EQ(other.error("join", code), "");

  // call returns the whole event, so the error is read from it directly, and a refusal still
  // carries the server clock.
  json::Value refused = member.call("broadcast", {{"session_code", code}, {"event", play("x", 0)}});
  EXPECT_EQ(refused["error"], "only the session's host may broadcast to it");
  EXPECT_GT(refused["response"]["server_now_ms"].get<int64_t>(), 0);
  EXPECT_EQ(member.error("heartbeat", code), "only the session's host may heartbeat it");
  EXPECT_EQ(member.error("suspend", code), "only the session's host may suspend it");
  EXPECT_EQ(member.error("close", code), "only the session's host may close it");
  EXPECT_EQ(member.response("sync_state", {{"session_code", code}, {"state", {{"tracks", {{"x", json::Value::object()}}}}}})["error"],
            "only the session's host may sync its state");
  // None of the refused acts pushed an event to a member.
  EXPECT_TRUE(other.sessionEvents().empty());
  json::Value joined = other.response("join", {{"session_code", code}});
  EXPECT_EQ(joined.value("error", ""), "");
  // Empty tracks show that the refused broadcast and sync_state left no trace in the session.
  EXPECT_EQ(joined["state"]["tracks"], json::Value::object());
}

TEST(RelaySessions, SuspendHoldsTheSessionForItsHostAndCloseEndsIt) {
  RelayProcess relay(relayArgs());
  Peer host(relay, "host"), member(relay, "member");
  std::string code = host.response("create", {{"mod_id", "m"}, {"resume_only", false}})["session_code"];
  // sync_state replaces the stored state with the one sent, here holding one track.
  json::Value stored = host.response(
      "sync_state", {{"session_code", code},
                     {"state", {{"tracks", {{"loop", {{"asset_hash", "cd34"}, {"event_type", "play"}, {"loop", true}}}}},
                                {"updated_at", 77}}}});
  // A track stored without a volume is given 1, and updated_at is kept as sent.
  EXPECT_EQ(stored["state"]["tracks"]["loop"]["volume"], 1);
  EXPECT_EQ(stored["state"]["updated_at"], 77);

  EXPECT_EQ(host.error("suspend", code), "");
  // While suspended, joiners are told the host is offline, not that the session is gone.
  EXPECT_EQ(member.error("join", code), "host offline");
  // The restarted host takes it back, by heartbeat or by asking for its mod's session.
  EXPECT_EQ(host.response("create", {{"mod_id", "M"}, {"resume_only", true}})["session_code"], code);
  // Suspended again, so the heartbeat below can be shown reclaiming it as well.
  EXPECT_EQ(host.error("suspend", code), "");
  json::Value reclaimed = host.response("heartbeat", {{"session_code", code}});
  EXPECT_EQ(reclaimed.value("error", ""), "");
  // The synced state lasted through both suspensions.
  EXPECT_TRUE(reclaimed["state"]["tracks"].contains("loop"));
  json::Value joined = member.response("join", {{"session_code", code}});
  EXPECT_EQ(joined.value("error", ""), "");
  EXPECT_EQ(joined["state"]["tracks"]["loop"]["asset_hash"], "cd34");

  EXPECT_EQ(host.error("close", code), "");
  // After close the session is not found at all, unlike an expired one, which reports "session
  // expired".
  EXPECT_EQ(member.error("join", code), "session not found");
  EXPECT_EQ(host.error("heartbeat", code), "session not found");
  EXPECT_EQ(member.error("leave", code), "");  // leaving what is gone is no failure
  // With the session closed, a resume request for its mod finds nothing.
  EXPECT_EQ(host.response("create", {{"mod_id", "m"}, {"resume_only", true}})["error"], "session not found");
}

TEST(RelaySessions, ASessionWhoseHostFellSilentExpires) {
  // A one-second window, so the test can cross it by sleeping.
  RelayProcess relay(relayArgs({"--session-expiry-seconds", "1"}));
  Peer host(relay, "host"), member(relay, "member");
  std::string code = host.response("create", {{"mod_id", "m"}, {"resume_only", false}})["session_code"];
  ASSERT_EQ(member.error("join", code), "");
  std::this_thread::sleep_for(1500ms);  // longer than the window, however slow the machine
  EXPECT_EQ(member.error("join", code), "session expired");
  EXPECT_EQ(host.error("heartbeat", code), "session expired");
  // A resume request does not take back an expired session.
  EXPECT_EQ(host.response("create", {{"mod_id", "m"}, {"resume_only", true}})["error"], "session not found");
  std::string fresh = host.response("create", {{"mod_id", "m"}, {"resume_only", false}})["session_code"];
  // A fresh create after expiry gives a new code, which members can join.
  EXPECT_NE(fresh, code);
  EXPECT_EQ(member.error("join", fresh), "");
}

TEST(RelaySessions, AClientCallingTooOftenIsToldWhenToComeBack) {
  RelayProcess relay({"--hold-seconds", "0", "--service-calls-per-second", "1"});  // bursts of 2
  Peer peer(relay, "eager");
  // Four calls in one send, each a leave of a code that does not exist, which answers "ok" when
  // not limited.
  auto answers = peer.callAll({{"leave", {{"session_code", "AAAAA-AAAAA"}}},
                               {"leave", {{"session_code", "AAAAA-AAAAA"}}},
                               {"leave", {{"session_code", "AAAAA-AAAAA"}}},
                               {"leave", {{"session_code", "AAAAA-AAAAA"}}}});
  ASSERT_EQ(answers.size(), 4u);
  // The first two fit in the burst.
  EXPECT_EQ(answers[0]["response"]["status"], "ok");
  EXPECT_EQ(answers[1]["response"]["status"], "ok");
  // Only the fourth answer is asserted to be limited.
  const json::Value& limited = answers[3]["response"];
  EXPECT_EQ(limited["error"], "Rate limit exceeded");
  ASSERT_TRUE(limited["retry_after_seconds"].is_number());
  double wait = limited["retry_after_seconds"].get<double>();
  EXPECT_GT(wait, 0);
  // At one call per second, the advised wait never exceeds a second.
  EXPECT_LE(wait, 1);
  EXPECT_GT(limited["server_now_ms"].get<int64_t>(), 0);
  // Sleeps the advised wait plus a 50 ms margin, e.g. 0.73 s becomes 780 ms, after which a call
  // passes again.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(wait * 1000) + 50));
  EXPECT_EQ(peer.response("leave", {{"session_code", "AAAAA-AAAAA"}})["status"], "ok");
}

// A host with many members broadcasts far more often than its share of the store would
// allow if every pushed event counted against it.
TEST(RelaySessions, BroadcastsToManyMembersDoNotUseUpTheHostsShare) {
  // A share of 40 stored events per client, well under the 200 events the broadcasts below push.
  RelayProcess relay(relayArgs({"--client-share-events", "40"}));
  Peer host(relay, "host-token");
  std::vector<std::unique_ptr<Peer>> members;
  std::string code = host.response("create", {{"mod_id", "radio"}, {"resume_only", false}}).value("session_code", "");
  for (int i = 0; i < 10; ++i) {
    members.push_back(std::make_unique<Peer>(relay, "member-" + std::to_string(i)));
    // Each join answers the running count, 1 for the first member up to 10 for the last.
    ASSERT_EQ(members.back()->response("join", {{"session_code", code}}).value("member_count", 0), i + 1);
  }
  // 20 broadcasts to 10 members: 200 pushed events, five times the host's share.
  for (int i = 0; i < 20; ++i) {
    // Each broadcast plays its own track, so none replaces an earlier one.
    json::Value answer = host.response("broadcast", {{"session_code", code}, {"event", play("t" + std::to_string(i), 0)}});
    ASSERT_TRUE(answer.value("error", "").empty()) << i << ": " << answer.dump();
  }
  // The host can still make calls after all the pushes.
  EXPECT_TRUE(host.response("heartbeat", {{"session_code", code}}).value("error", "").empty());
  // Every one of the 20 events reached a member's queue; none was dropped for the host's share.
  EXPECT_EQ(members.front()->sessionEvents().size(), 20u);
}

}  // namespace
}  // namespace corvane::testing
