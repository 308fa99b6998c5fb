// Two real relays on one real redis-server: a post through one reaches polls on the
// other, held polls wake across instances, sessions are served by every instance, a
// client's post rate is one rate across them, restarts of a relay or of Redis lose no
// acknowledged event and no session, and a Redis that is gone makes posts, service
// calls and health answer 503 until it is back. Joins racing through one instance stop
// at the member cap.
#include <gtest/gtest.h>

#include <csignal>

#include "raw_connection.h"
#include "redis_process.h"
#include "relay_http.h"
#include "relay_process.h"
#include "session_peer.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

std::string chat(int n) { return R"({"channel":"chat","n":)" + std::to_string(n) + "}"; }

std::vector<int> numbersOf(const Envelope& envelope) {
  std::vector<int> out;
  for (const auto& event : envelope.events) out.push_back(event.value("n", -1));
  return out;
}

std::vector<std::string> onRedis(const RedisProcess& redis, std::vector<std::string> more = {}) {
  std::vector<std::string> args{"--redis", redis.url()};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

TEST(RelayOnRedis, APostThroughOneInstanceReachesAPollThroughTheOther) {
  RedisProcess redis;
  RelayProcess a(onRedis(redis, {"--hold-seconds", "0"}));
  RelayProcess b(onRedis(redis, {"--hold-seconds", "0"}));
  RelayClient alice(a.baseUrl(), "alice");
  RelayClient bob(b.baseUrl(), "bob");
  ASSERT_EQ(alice.send("[" + chat(1) + "," + chat(2) + "]").status, 200);
  auto envelope = envelopeOf(bob.receive(0, 0));
  EXPECT_EQ(numbersOf(envelope), (std::vector<int>{1, 2}));
  EXPECT_EQ(envelope.lastEventId, envelope.events.back()["bridge_event_id"].get<int64_t>());
  // A service answer goes to its caller alone, whichever instance the caller polls.
  ASSERT_EQ(bob.send(R"([{"channel":"service_request","req_id":"r1","service":"none"}])").status, 200);
  RelayClient bobOnA(a.baseUrl(), "bob");
  auto answer = envelopeOf(bobOnA.receive(0, envelope.lastEventId));
  ASSERT_EQ(answer.events.size(), 1u);
  EXPECT_EQ(answer.events[0]["req_id"], "r1");
  EXPECT_EQ(answer.events[0]["error"], "Unknown service: none");
  EXPECT_TRUE(envelopeOf(alice.receive(0, envelope.lastEventId)).events.empty());
}

TEST(RelayOnRedis, AHeldPollOnOneInstanceWakesWhenAnotherTakesAPost) {
  RedisProcess redis;
  RelayProcess a(onRedis(redis));
  RelayProcess b(onRedis(redis));
  RelayClient alice(a.baseUrl(), "alice");
  RelayClient bob(b.baseUrl(), "bob");
  ASSERT_EQ(alice.send("[" + chat(0) + "]").status, 200);
  int64_t cursor = envelopeOf(bob.receive(0, 0)).lastEventId;

  PendingPoll held(b.baseUrl(), "bob", 0, cursor);
  EXPECT_FALSE(held.waitDone(300ms));  // nothing yet: held
  auto posted = std::chrono::steady_clock::now();
  ASSERT_EQ(alice.send("[" + chat(1) + "]").status, 200);
  // Woken by the post, long before the 25 s hold ends (the figure is in the bench).
  ASSERT_TRUE(held.waitDone(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - posted, 10s);
  EXPECT_EQ(numbersOf(envelopeOf(held.result())), (std::vector<int>{1}));
}

TEST(RelayOnRedis, AClientPostingThroughBothInstancesGetsItsOneRate) {
  RedisProcess redis;
  // One post every five seconds, with room for one: alone, each instance would take one.
  RelayProcess a(onRedis(redis, {"--hold-seconds", "0", "--client-posts-per-second", "0.2"}));
  RelayProcess b(onRedis(redis, {"--hold-seconds", "0", "--client-posts-per-second", "0.2"}));
  RelayClient aliceOnA(a.baseUrl(), "alice");
  RelayClient aliceOnB(b.baseUrl(), "alice");
  ASSERT_EQ(aliceOnA.send("[" + chat(1) + "]").status, 200);
  for (RelayClient* alice : {&aliceOnB, &aliceOnA}) {
    auto limited = alice->send("[" + chat(2) + "]");
    EXPECT_EQ(limited.status, 429);
    auto body = limited.json().value_or(json::Value::object());
    EXPECT_EQ(body.value("error", ""), "Rate limit exceeded");
    EXPECT_GT(body.value("retry_after_seconds", 0.0), 0.0);
    EXPECT_LE(body.value("retry_after_seconds", 0.0), 5.0);
  }
  EXPECT_EQ(RelayClient(b.baseUrl(), "bob").send("[" + chat(3) + "]").status, 200);  // bob has his own
  EXPECT_EQ(numbersOf(envelopeOf(aliceOnB.receive(0, 0))), (std::vector<int>{1, 3}));
}

TEST(RelayOnRedis, AClientCallingServicesThroughBothInstancesGetsItsOneCallRate) {
  RedisProcess redis;
  // One call every five seconds, with room for one: alone, each instance would answer one.
  RelayProcess a(onRedis(redis, {"--hold-seconds", "0", "--service-calls-per-second", "0.2"}));
  RelayProcess b(onRedis(redis, {"--hold-seconds", "0", "--service-calls-per-second", "0.2"}));
  SessionPeer eager(a, "eager");
  EXPECT_EQ(eager.error("leave", "AAAAA-AAAAA"), "");
  eager.moveTo(b.baseUrl());
  auto limited = eager.response("leave", {{"session_code", "AAAAA-AAAAA"}});
  EXPECT_EQ(limited.value("error", ""), "Rate limit exceeded");
  EXPECT_GT(limited.value("retry_after_seconds", 0.0), 0.0);
  EXPECT_LE(limited.value("retry_after_seconds", 0.0), 5.0);
  SessionPeer calm(b, "calm");  // another client has its own
  EXPECT_EQ(calm.error("leave", "AAAAA-AAAAA"), "");
}

TEST(RelayOnRedis, RestartingARelayOrRedisLosesNothingAcknowledgedAndCursorsStayValid) {
  RedisProcess redis;
  auto a = std::make_unique<RelayProcess>(onRedis(redis, {"--hold-seconds", "0"}));
  RelayClient alice(a->baseUrl(), "alice");
  ASSERT_EQ(alice.send("[" + chat(1) + "]").status, 200);
  int64_t cursor = envelopeOf(RelayClient(a->baseUrl(), "bob").receive(0, 0)).lastEventId;
  ASSERT_EQ(alice.send("[" + chat(2) + "]").status, 200);

  a->process().signal(SIGKILL);  // no goodbye
  a->process().waitExit(10s);
  a = std::make_unique<RelayProcess>(onRedis(redis, {"--hold-seconds", "0"}));
  RelayClient aliceAgain(a->baseUrl(), "alice");
  ASSERT_EQ(aliceAgain.send("[" + chat(3) + "]").status, 200);
  RelayClient bob(a->baseUrl(), "bob");
  EXPECT_EQ(numbersOf(envelopeOf(bob.receive(0, cursor))), (std::vector<int>{2, 3}));
  auto everything = envelopeOf(bob.receive(0, 0));
  EXPECT_EQ(numbersOf(everything), (std::vector<int>{1, 2, 3}));

  redis.restart();  // killed and started again on its append-only file
  ASSERT_TRUE(waitUntil([&] { return RelayClient(a->baseUrl(), "").get("/healthz").status == 200; }, 10s, 20ms));
  EXPECT_EQ(numbersOf(envelopeOf(bob.receive(0, cursor))), (std::vector<int>{2, 3}));
  ASSERT_EQ(aliceAgain.send("[" + chat(4) + "]").status, 200);
  auto after = envelopeOf(bob.receive(0, everything.lastEventId));
  EXPECT_EQ(numbersOf(after), (std::vector<int>{4}));
  EXPECT_GT(after.events[0]["bridge_event_id"].get<int64_t>(), everything.lastEventId);
}

TEST(RelayOnRedis, RedisGoneMakesPostsAndHealthAnswer503UntilItIsBack) {
  RedisProcess redis;
  RelayProcess relay(onRedis(redis, {"--hold-seconds", "0"}));
  RelayClient alice(relay.baseUrl(), "alice");
  RelayClient operatorClient(relay.baseUrl(), "");
  ASSERT_EQ(operatorClient.get("/healthz").status, 200);
  ASSERT_EQ(alice.send("[" + chat(1) + "]").status, 200);

  redis.kill();
  auto refused = alice.send("[" + chat(2) + "]");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.jsonWithoutServerTime(), (json::Value{{"error", "storage unavailable"}}));
  auto poll = alice.receive(0, 0);
  EXPECT_EQ(poll.status, 503);
  EXPECT_EQ(poll.json(), (json::Value{{"error", "storage unavailable"}}));
  auto health = operatorClient.get("/healthz");
  EXPECT_EQ(health.status, 503);
  EXPECT_EQ(health.json(), (json::Value{{"error", "storage unavailable"}}));

  redis.restart();
  ASSERT_TRUE(waitUntil([&] { return operatorClient.get("/healthz").status == 200; }, 10s, 20ms));
  ASSERT_EQ(alice.send("[" + chat(3) + "]").status, 200);
  EXPECT_EQ(numbersOf(envelopeOf(alice.receive(0, 0))), (std::vector<int>{1, 3}));
}

// Polls answer at once and the call limit is off: the tests make calls in quick turns.
std::vector<std::string> sessionsOnRedis(const RedisProcess& redis) {
  return onRedis(redis, {"--hold-seconds", "0", "--service-calls-per-second", "0"});
}

json::Value play(const std::string& track) {
  return {{"type", "play"}, {"track_id", track}, {"asset_id", track + ".mp3"}, {"asset_hash", "ab12"}, {"delay_ms", 500}};
}

std::vector<std::string> trackIdsOf(const std::vector<json::Value>& events) {
  std::vector<std::string> ids;
  for (const auto& event : events) ids.push_back(event.value("track_id", ""));
  return ids;
}

TEST(RelayOnRedis, ASessionCreatedThroughOneInstanceIsJoinedThroughTheOtherAndItsBroadcastsReachTheMember) {
  RedisProcess redis;
  RelayProcess a(sessionsOnRedis(redis));
  RelayProcess b(sessionsOnRedis(redis));
  SessionPeer host(a, "host"), member(b, "member");
  json::Value created = host.response("create", {{"mod_id", "radio"}, {"resume_only", false}});
  const std::string code = created.value("session_code", "");
  ASSERT_FALSE(code.empty()) << created.dump();

  json::Value joined = member.response("join", {{"session_code", code}});
  EXPECT_FALSE(joined.contains("error")) << joined.dump();
  EXPECT_EQ(joined["session"]["mod_id"], "radio");
  json::Value played = host.response("broadcast", {{"session_code", code}, {"event", play("song")}});
  EXPECT_EQ(played["member_count"], 1);  // the member that joined through the other instance
  auto events = member.sessionEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["session_code"], code);
  EXPECT_EQ(events[0]["start_at_ms"], played["event"]["start_at_ms"]);

  // Either instance serves the host too, and a late member gets the state stored
  // through the other.
  host.moveTo(b.baseUrl());
  EXPECT_EQ(host.response("heartbeat", {{"session_code", code}})["member_count"], 1);
  // A heartbeat naming another mod through one instance is what a join through the
  // other sees.
  EXPECT_EQ(host.response("heartbeat", {{"session_code", code}, {"mod_id", "jukebox"}})["session"]["mod_id"], "jukebox");
  SessionPeer late(a, "late");
  json::Value lateJoin = late.response("join", {{"session_code", code}});
  EXPECT_TRUE(lateJoin["state"]["tracks"].contains("song"));
  EXPECT_EQ(lateJoin["session"]["mod_id"], "jukebox");
  EXPECT_EQ(member.error("leave", code), "");
  EXPECT_EQ(host.response("heartbeat", {{"session_code", code}})["member_count"], 1);  // the late one
}

TEST(RelayOnRedis, RestartingARelayOrRedisLosesNoSessionAndCallsWithoutRedisAnswer503) {
  RedisProcess redis;
  auto relay = std::make_unique<RelayProcess>(sessionsOnRedis(redis));
  SessionPeer host(*relay, "host"), member(*relay, "member");
  const std::string code = host.response("create", {{"mod_id", "radio"}}).value("session_code", "");
  ASSERT_FALSE(code.empty());
  ASSERT_EQ(member.error("join", code), "");
  ASSERT_EQ(host.response("broadcast", {{"session_code", code}, {"event", play("one")}}).value("error", ""), "");
  ASSERT_EQ(member.sessionEvents().size(), 1u);

  relay->process().signal(SIGKILL);  // no goodbye
  relay->process().waitExit(10s);
  relay = std::make_unique<RelayProcess>(sessionsOnRedis(redis));
  host.moveTo(relay->baseUrl());
  member.moveTo(relay->baseUrl());
  EXPECT_EQ(host.response("heartbeat", {{"session_code", code}})["member_count"], 1);
  json::Value again = member.response("join", {{"session_code", code}});
  EXPECT_FALSE(again.contains("error")) << again.dump();
  EXPECT_TRUE(again["state"]["tracks"].contains("one"));

  redis.kill();
  json::Value request = {{"channel", "service_request"}, {"req_id", "down-1"},
                         {"service", "corvane.audio_session.heartbeat"}, {"payload", {{"session_code", code}}}};
  json::Value payload = json::Value::array();
  payload.push_back(request);
  auto refused = host.http().send(json::dump(payload));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.jsonWithoutServerTime(), (json::Value{{"error", "storage unavailable"}}));

  redis.restart();  // killed and started again on its append-only file
  RelayClient operatorClient(relay->baseUrl(), "");
  ASSERT_TRUE(waitUntil([&] { return operatorClient.get("/healthz").status == 200; }, 10s, 20ms));
  EXPECT_EQ(host.response("heartbeat", {{"session_code", code}})["member_count"], 1);
  EXPECT_EQ(member.error("join", code), "");
  ASSERT_EQ(host.response("broadcast", {{"session_code", code}, {"event", play("two")}}).value("error", ""), "");
  EXPECT_EQ(trackIdsOf(member.sessionEvents()), (std::vector<std::string>{"two"}));
}

TEST(RelayOnRedis, ThreeHundredJoinsAtOnceAdmitExactlyTheMemberCap) {
  RedisProcess redis;
  RelayProcess relay(sessionsOnRedis(redis));
  SessionPeer host(relay, "host");
  const std::string code =
      host.response("create", {{"mod_id", "radio"}, {"resume_only", false}}).value("session_code", "");
  ASSERT_FALSE(code.empty());
  // Each join from its own client on its own connection, all sent but their last byte;
  // then the last bytes together, so the relay has them all in hand at once.
  std::vector<std::unique_ptr<RawConnection>> joins;
  std::vector<std::string> lastBytes;
  for (int i = 0; i < 300; ++i) {
    const std::string token = "joiner" + std::to_string(i);
    json::Value request = json::Value::array();
    request.push_back({{"channel", "service_request"},
                       {"sessionId", "app-" + token},
                       {"req_id", token + "_1"},
                       {"service", "corvane.audio_session.join"},
                       {"payload", {{"session_code", code}}}});
    const std::string body = formField("json_payload", json::dump(request));
    const std::string post = "POST /trailmakers/corvane/send.php HTTP/1.1\r\nHost: relay\r\nX-Corvane-Client: " + token +
                             "\r\nConnection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                             "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    joins.push_back(std::make_unique<RawConnection>(relay.port()));
    ASSERT_TRUE(joins.back()->connected());
    ASSERT_TRUE(joins.back()->send(post.substr(0, post.size() - 1)));
    lastBytes.push_back(post.substr(post.size() - 1));
  }
  for (size_t i = 0; i < joins.size(); ++i) ASSERT_TRUE(joins[i]->send(lastBytes[i]));
  for (auto& join : joins) {
    ASSERT_TRUE(join->closedWithin(60s));
    EXPECT_EQ(join->received().rfind("HTTP/1.1 200", 0), 0u) << join->received();
  }
  EXPECT_EQ(host.response("heartbeat", {{"session_code", code}})["member_count"], 256);
}

}  // namespace
}  // namespace corvane::testing
