// The hiredis connection on Asio against a real redis-server: replies in order, the
// subscriber, and a server that goes away and comes back.
#include "lib/hiredis/async_connection.h"

#include <gtest/gtest.h>

#include <vector>

#include "await_in.h"
#include "lib/hiredis/redis_url.h"
#include "redis_process.h"

namespace corvane::hiredis {
namespace {

using corvane::testing::awaitIn;
using corvane::testing::RedisProcess;
using corvane::testing::runUntil;
using namespace std::chrono_literals;

// Dereferenced unchecked: the test server's url must always parse.
ServerAddress addressOf(const RedisProcess& redis) { return *parseRedisUrl(redis.url()); }

TEST(HiredisConnection, RepliesComeBackInOrderWhileManyCommandsAreInFlight) {
  RedisProcess redis;
  boost::asio::io_context io;
  AsyncConnection connection(io, addressOf(redis));
  connection.start();
  // start only begins connecting, and connected() turns true as the io_context runs, hence the
  // wait.
  ASSERT_TRUE(runUntil(io, [&] { return connection.connected(); }));

  std::vector<long long> seen;
  // All 200 INCRs are spawned before any reply is awaited, so many are in flight at once. Each
  // reply is recorded as it completes, and a failed one is recorded as -1.
  for (int i = 0; i < 200; ++i) {
    testing::spawnWith<Result<Reply>>(io, connection.command({"INCR", "counter"}),
                                      [&](Result<Reply> reply) { seen.push_back(reply ? reply->integer : -1); });
  }
  ASSERT_TRUE(runUntil(io, [&] { return seen.size() == 200; }));
  // On a fresh server INCR counts up from 1, so the i-th reply recorded must be i+1: replies come
  // back in the order the commands were sent.
  for (size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i], static_cast<long long>(i + 1));

  // The value has an embedded NUL and is built with length 3, so it is not cut at the NUL before
  // it is sent.
  auto value = awaitIn(io, connection.command({"SET", "text", std::string("a\0b", 3)}));
  ASSERT_TRUE(value);
  EXPECT_EQ(value->text, "OK");
  auto back = awaitIn(io, connection.command({"GET", "text"}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->type, Reply::Type::string);
  EXPECT_EQ(back->text, std::string("a\0b", 3));  // binary-safe both ways
  auto wrong = awaitIn(io, connection.command({"NOSUCHCOMMAND"}));
  ASSERT_TRUE(wrong);  // an error reply is still a reply
  EXPECT_TRUE(wrong->isError());
}

TEST(HiredisConnection, SubscriberHearsWhatAnotherConnectionPublishes) {
  RedisProcess redis;
  boost::asio::io_context io;
  AsyncConnection publisher(io, addressOf(redis));
  AsyncConnection subscriber(io, addressOf(redis));
  std::vector<std::string> heard;
  int subscribed = 0;
  // Registered before start. The third callback counts each time the subscription is in place,
  // which here is once.
  subscriber.subscribe("news", [&](std::string_view message) { heard.emplace_back(message); }, [&] { ++subscribed; });
  publisher.start();
  subscriber.start();
  // Publishing only after subscribed reaches 1 matters, because Redis pub/sub keeps no messages
  // for a subscriber that is not yet listening.
  ASSERT_TRUE(runUntil(io, [&] { return publisher.connected() && subscribed == 1; }));
  for (const char* text : {"one", "two"}) ASSERT_TRUE(awaitIn(io, publisher.command({"PUBLISH", "news", text})));
  ASSERT_TRUE(runUntil(io, [&] { return heard.size() == 2; }));
  EXPECT_EQ(heard, (std::vector<std::string>{"one", "two"}));
}

TEST(HiredisConnection, ServerGoneFailsCommandsAtOnceAndTheLinkComesBackWithIt) {
  RedisProcess redis;
  boost::asio::io_context io;
  ConnectionOptions options;
  // A short reconnect delay so both connections come back soon after the restart.
  options.reconnectDelay = 20ms;
  AsyncConnection connection(io, addressOf(redis), options);
  AsyncConnection subscriber(io, addressOf(redis), options);
  int subscribed = 0;
  std::vector<std::string> heard;
  subscriber.subscribe("news", [&](std::string_view message) { heard.emplace_back(message); }, [&] { ++subscribed; });
  connection.start();
  subscriber.start();
  ASSERT_TRUE(runUntil(io, [&] { return connection.connected() && subscribed == 1; }));

  redis.kill();
  ASSERT_TRUE(runUntil(io, [&] { return !connection.connected() && !subscriber.connected(); }));
  // While the server is down, a command fails at once with "storage unavailable" rather than
  // waiting for a reconnect.
  auto refused = awaitIn(io, connection.command({"PING"}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "storage unavailable");

  redis.restart();
  // subscribed reaching 2 shows that the subscriber subscribed again by itself once the server
  // returned.
  ASSERT_TRUE(runUntil(io, [&] { return connection.connected() && subscribed == 2; }));
  auto pong = awaitIn(io, connection.command({"PING"}));
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->text, "PONG");
  ASSERT_TRUE(awaitIn(io, connection.command({"PUBLISH", "news", "back"})));
  // Only the message published after the restart is heard, so heard holds exactly one entry.
  ASSERT_TRUE(runUntil(io, [&] { return heard.size() == 1; }));
}

TEST(HiredisConnection, DestroyedWithCommandsInFlightLeavesNothingBehind) {
  RedisProcess redis;
  boost::asio::io_context io;
  auto connection = std::make_unique<AsyncConnection>(io, addressOf(redis));
  connection->start();
  ASSERT_TRUE(runUntil(io, [&] { return connection->connected(); }));
  std::vector<std::string> outcomes;
  for (int i = 0; i < 3; ++i) {
    // BLPOP with timeout 0 on a key that never gets a value blocks indefinitely, so all three
    // commands stay pending.
    testing::spawnWith<Result<Reply>>(io, connection->command({"BLPOP", "never", "0"}), [&](Result<Reply> r) {
      outcomes.push_back(r ? "reply" : r.error().message);
    });
  }
  // Runs 50 ms so the three coroutines have started and their commands are pending when the
  // connection is destroyed.
  corvane::testing::runFor(io, 50ms);
  connection.reset();  // the sanitizers check that the pending callbacks are freed
  // Destroying the connection must still complete each pending command, every one with "storage
  // unavailable".
  ASSERT_TRUE(runUntil(io, [&] { return outcomes.size() == 3; }));
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "storage unavailable");
}

TEST(RedisUrl, ReadsHostPortPasswordAndDatabase) {
  const struct {
    const char* url;
    const char* host;
    int port;
    const char* password;
    int database;
  } cases[] = {
      {"redis://127.0.0.1:6380", "127.0.0.1", 6380, "", 0},
      {"redis://cache.internal", "cache.internal", 6379, "", 0},
      {"redis://:secret@10.0.0.2:7000/3", "10.0.0.2", 7000, "secret", 3},
      {"redis://user:pw@host/", "host", 6379, "pw", 0},
      {"redis://[::1]:6390/1", "::1", 6390, "", 1},
  };
  // The cases show the defaults: port 6379 with no port and database 0 with no path. A user name
  // before the password is dropped, and the brackets around an IPv6 host are stripped.
  for (const auto& c : cases) {
    auto address = parseRedisUrl(c.url);
    ASSERT_TRUE(address) << c.url << ": " << address.error().message;
    EXPECT_EQ(address->host, c.host) << c.url;
    EXPECT_EQ(address->port, c.port) << c.url;
    EXPECT_EQ(address->password, c.password) << c.url;
    EXPECT_EQ(address->database, c.database) << c.url;
  }
  // Refused: a wrong scheme, no host, port 0 or above 65535, a non-numeric database, and an
  // unclosed bracket.
  for (const char* bad : {"http://x", "redis://", "redis://host:0", "redis://host:99999", "redis://host/x",
                          "redis://[::1"}) {
    EXPECT_FALSE(parseRedisUrl(bad)) << bad;
  }
  // printable masks the password as *** and keeps the host, port and database.
  EXPECT_EQ(printable(*parseRedisUrl("redis://:secret@h:1/2")), "redis://:***@h:1/2");
}

}  // namespace
}  // namespace corvane::hiredis
