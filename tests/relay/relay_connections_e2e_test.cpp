// Connections that would hold the relay's descriptors for ever: silent, dribbling and
// idle clients are closed, a full relay makes room by closing the connection idle the
// longest, and a held poll is released as soon as its client walks away.
#include <gtest/gtest.h>

#include <thread>

#include "raw_connection.h"
#include "relay_http.h"
#include "relay_process.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kChat = R"([{"channel":"chat","n":1}])";
const std::string kPollRequest =
    "GET /trailmakers/corvane/receive.php?since=0&since_id=0 HTTP/1.1\r\nHost: relay\r\n"
    "X-Corvane-Client: walker\r\n\r\n";

struct SlowCase {
  const char* name;
  std::vector<std::string> args;
  std::string opening;  ///< sent at once
  std::string dribble;  ///< then sent a byte every 200 ms for as long as the connection lasts
};

class RelaySlowClient : public ::testing::TestWithParam<SlowCase> {};

TEST_P(RelaySlowClient, IsClosedOnceItsTimeIsUp) {
  const SlowCase& c = GetParam();
  RelayProcess relay(c.args);
  RawConnection connection(relay.port());
  ASSERT_TRUE(connection.connected());
  ASSERT_TRUE(connection.send(c.opening));
  bool closed = false;
  auto end = std::chrono::steady_clock::now() + 20s;
  for (size_t i = 0; !closed && std::chrono::steady_clock::now() < end; ++i) {
    if (!c.dribble.empty()) connection.send(c.dribble.substr(i % c.dribble.size(), 1));
    closed = connection.closedWithin(200ms);
  }
  EXPECT_TRUE(closed) << "still open after 20 s; received: " << connection.received();
  // The relay serves others all the while.
  RelayClient client(relay.baseUrl(), "alice");
  EXPECT_EQ(client.send(kChat).status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Timeouts, RelaySlowClient,
    ::testing::Values(
        SlowCase{"Silent", {"--header-timeout-seconds", "1"}, "", ""},
        SlowCase{"SilentWithTheDefaultTenSeconds", {}, "", ""},
        SlowCase{"DribbledHeader",
                 {"--header-timeout-seconds", "1"},
                 "GET /trailmakers/corvane/receive.php HTTP/1.1\r\n",
                 "X-Corvane-Client: slowloris-"},
        SlowCase{"DribbledBody",
                 {"--body-timeout-seconds", "1"},
                 "POST /trailmakers/corvane/send.php HTTP/1.1\r\nHost: relay\r\nX-Corvane-Client: slow\r\n"
                 "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\njson_payload=",
                 "%5B%5D"},
        SlowCase{"IdleKeptAlive",
                 {"--idle-timeout-seconds", "1", "--hold-seconds", "0"},
                 "GET /trailmakers/corvane/receive.php HTTP/1.1\r\nHost: relay\r\nX-Corvane-Client: idle\r\n\r\n",
                 ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RelayConnections, AKeptAliveConnectionIsNotCutByTheHeaderTime) {
  // The header time runs from a request's first byte, not from the previous answer.
  RelayProcess relay({"--header-timeout-seconds", "1", "--hold-seconds", "0"});
  RelayClient client(relay.baseUrl(), "alice");
  EXPECT_EQ(client.send(kChat).status, 200);
  std::this_thread::sleep_for(1500ms);
  auto again = client.send(kChat);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.newConnections, 0);  // the same connection served it
}

// Many idle connections against a small descriptor limit: a normal post still gets
// through, because the connection idle the longest is closed to make room.
TEST(RelayConnections, AFullRelayClosesTheLongestIdleConnectionForANewOne) {
  RelayProcess relay({}, 128);  // at most 96 connections
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 150; ++i) {
    idle.push_back(std::make_unique<RawConnection>(relay.port()));
    ASSERT_TRUE(idle.back()->connected()) << i;
  }
  RelayClient client(relay.baseUrl(), "alice");
  client.setTimeout(20s);
  auto sent = client.send(kChat);
  EXPECT_EQ(sent.status, 200) << "curl code " << sent.code;
  EXPECT_TRUE(idle.front()->closedWithin(10s));  // the oldest made room
  EXPECT_FALSE(idle.back()->closedWithin(0ms));  // the newest are still served
}

// Asked for more connections than its descriptors allow, the relay keeps below them
// all the same: accepting never fails (once it did, 20 log lines a second and new
// clients left waiting in the listen queue).
TEST(RelayConnections, ACapAboveTheDescriptorLimitIsLoweredBelowIt) {
  RelayProcess relay({"--header-timeout-seconds", "60", "--max-connections", "100000"}, 128);
  std::vector<std::unique_ptr<RawConnection>> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(std::make_unique<RawConnection>(relay.port()));
  RelayClient client(relay.baseUrl(), "alice");
  client.setTimeout(20s);
  auto sent = client.send(kChat);
  EXPECT_EQ(sent.status, 200) << "curl code " << sent.code;
  EXPECT_TRUE(idle.front()->closedWithin(10s));
  std::string output = relay.process().output();
  EXPECT_NE(output.find("--max-connections 100000 is more than the open file limit of 128 allows; using 96"),
            std::string::npos)
      << output;
  EXPECT_EQ(output.find("accept failed"), std::string::npos) << output;
}

// A held poll whose client has gone no longer holds a connection: with room for only
// three, three walked-away polls make way for new clients at once, not after the hold.
TEST(RelayConnections, AHeldPollIsReleasedWhenItsClientGoes) {
  RelayProcess relay({"--max-connections", "3", "--hold-seconds", "60"});
  std::vector<std::unique_ptr<RawConnection>> polls(3);
  RelayClient client(relay.baseUrl(), "alice");
  client.setTimeout(5s);
  // Until the relay is full of held polls, a new connection replaces one that has not
  // yet sent its request: open them again until all three are held.
  bool full = waitUntil(
      [&] {
        for (auto& poll : polls) {
          if (!poll || poll->closedWithin(0ms)) {
            poll = std::make_unique<RawConnection>(relay.port());
            poll->send(kPollRequest);
          }
        }
        std::this_thread::sleep_for(100ms);
        return client.get("/elsewhere").status != 404;  // turned away: every slot holds a poll
      },
      20s, 0ms);
  ASSERT_TRUE(full);
  for (auto& poll : polls) poll->close();
  EXPECT_TRUE(waitUntil([&] { return client.send(kChat).status == 200; }, 10s, 100ms));
}

}  // namespace
}  // namespace corvane::testing
