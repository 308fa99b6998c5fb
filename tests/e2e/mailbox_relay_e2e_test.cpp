// The real daemon's mailbox against the real corvane-relay: a mod's outbox message goes
// out and comes back into every served mod's inbox, local commands stay local, relayed
// events arrive at once, and a shutdown during a held poll still cleans up.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "../mailbox/relay_client_test_support.h"
#include "lib/curl/http_client.h"
#include "common/json.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "relay_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::DaemonInstall;
using testing::FakeLayout;
using testing::fieldOf;
using testing::makeFakeInstall;
using testing::readText;
using testing::RelayObserver;
using testing::TempDir;
using testing::waitUntil;
using testing::writeText;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// The inbox values on `channel`, as raw JSON.
std::vector<std::string> inboxOn(const MonitoredMod& mod, const std::string& channel) {
  std::vector<std::string> found;
  auto events = json::decodeRawArray(readText(mod.DynamicDataPath + "/inbox.json"));
  if (!events) return found;
  for (const auto& event : *events) {
    if (fieldOf(event, "channel") == channel) found.push_back(event);
  }
  return found;
}

// Posts as another client of the relay would.
bool postAsOtherClient(const std::string& relayUrl, const std::string& payload) {
  HttpClient client(5s);
  auto result = client.post(relayUrl + "/trailmakers/corvane/send.php",
                            {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Corvane-Client", "other"}},
                            "json_payload=" + formUrlEncode(payload));
  return result.hasResponse() && result.response().statusCode == 200;
}

class MailboxRelayTest : public ::testing::Test {
 protected:
  void SetUp() override { install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods); }

  std::unique_ptr<testing::ChildProcess> startDaemon(const std::string& relayUrl) {
    daemon.setRelayUrl(relayUrl);
    auto process = daemon.start(install.home);
    EXPECT_TRUE(waitUntil([&] { return contains(process->output(), "Config loaded. Monitoring 3"); }, 20s))
        << process->output();
    return process;
  }

  TempDir root;
  testing::FakeInstall install;
  DaemonInstall daemon;
};

TEST_F(MailboxRelayTest, OutboxMessageComesBackIntoEveryInboxAndLocalCommandsStayLocal) {
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
  auto process = startDaemon(relay.baseUrl());
  const MonitoredMod& sender = install.mods[0];
  const std::string outbox = sender.DynamicDataPath + "/outbox.json";
  writeText(outbox, R"([{"channel":"audio_command","action":"stop","id":"nothing","req_id":"r1"},)"
                    R"({"channel":"chat","text":"hello <all>"}])");

  for (const auto& mod : install.mods) {
    ASSERT_TRUE(waitUntil([&] { return !inboxOn(mod, "chat").empty(); }, 15s)) << mod.Name << "\n" << process->output();
    auto chat = inboxOn(mod, "chat");
    ASSERT_EQ(chat.size(), 1u);
    EXPECT_EQ(fieldOf(chat[0], "text"), "hello <all>");
    EXPECT_NE(chat[0].find("\\u003call\\u003e"), std::string::npos) << chat[0];
    EXPECT_GT(fieldOf(chat[0], "bridge_event_id").get<int64_t>(), 0) << chat[0];
  }
  EXPECT_TRUE(waitUntil([&] { return readText(outbox) == "[]"; }, 5s)) << readText(outbox);
  // The audio command went to the local audio commands, not to the relay (checked below).
  EXPECT_FALSE(contains(process->output(), "Audio: Failed to handle command")) << process->output();

  // A synced command is never posted either, whether or not it can be handled here.
  writeText(install.mods[1].DynamicDataPath + "/outbox.json",
            R"([{"channel":"audio_sync_command","action":"play"},{"channel":"chat","text":"second"}])");
  ASSERT_TRUE(waitUntil([&] { return inboxOn(install.mods[2], "chat").size() == 2; }, 15s));
  RelayObserver observer(relay.baseUrl());
  for (const auto& event : observer.settle(1500ms)) {
    EXPECT_EQ(fieldOf(event, "channel"), "chat") << event;
  }
  EXPECT_EQ(observer.events().size(), 2u);

  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(15s), 0) << process->output();
}

TEST_F(MailboxRelayTest, RelayedEventReachesEveryInboxAtOnce) {
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
  auto process = startDaemon(relay.baseUrl());
  // Once the first event is through, the receiver is in its loop.
  ASSERT_TRUE(postAsOtherClient(relay.baseUrl(), R"([{"channel":"news","n":0}])"));
  ASSERT_TRUE(waitUntil([&] { return !inboxOn(install.mods[2], "news").empty(); }, 15s)) << process->output();

  ASSERT_TRUE(postAsOtherClient(relay.baseUrl(), R"([{"channel":"news","n":1},"not an object"])"));
  auto posted = std::chrono::steady_clock::now();
  for (const auto& mod : install.mods) {
    ASSERT_TRUE(waitUntil([&] { return inboxOn(mod, "news").size() == 2; }, 10s, 1ms)) << mod.Name;
  }
  auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - posted).count();
  std::printf("relay post to all 3 inboxes: %.1f ms\n", elapsed);

  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(15s), 0) << process->output();
}

// The end of the run gives up the held poll at once: every loop stops within the
// shutdown's wait, and the mailbox files go.
TEST_F(MailboxRelayTest, ShutdownDuringAHeldPollEndsThePollAndDeletesTheMailbox) {
  testing::RelayProcess relay;  // holds empty polls for 25 s
  auto process = startDaemon(relay.baseUrl());
  for (const auto& mod : install.mods) {
    writeText(mod.DynamicDataPath + "/inbox.state.json", R"({"last_processed_ts":1})");
  }
  // An event that comes through shows the receiver in its loop; it polls again at once
  // and that poll is held.
  ASSERT_TRUE(postAsOtherClient(relay.baseUrl(), R"([{"channel":"news","n":1}])"));
  ASSERT_TRUE(waitUntil([&] { return !inboxOn(install.mods[2], "news").empty(); }, 15s)) << process->output();
  ASSERT_TRUE(waitUntil([&] { return exists(install.mods[2].DynamicDataPath + "/outbox.json"); }, 5s));

  auto signalled = std::chrono::steady_clock::now();
  process->signal(SIGTERM);
  ASSERT_EQ(process->waitExit(15s), 0) << process->output();
  EXPECT_LT(std::chrono::steady_clock::now() - signalled, 20s);
  const std::string output = process->output();
  EXPECT_TRUE(contains(output, "All loops stopped.\n")) << output;
  EXPECT_FALSE(contains(output, "Shutdown timed out.")) << output;
  EXPECT_TRUE(contains(output, "Thanks for using Corvane\n")) << output;
  for (const auto& mod : install.mods) {
    for (const char* file : {"inbox.json", "inbox.state.json", "outbox.json"}) {
      EXPECT_FALSE(exists(mod.DynamicDataPath + "/" + file)) << mod.DynamicDataPath << "/" << file;
    }
  }
}

// The relay keeps events for ten minutes so that a client can catch up: a daemon killed
// outright (no shutdown, no clean-up) and started again fetches what was relayed while
// it was down, from the cursor it kept beside itself, and every event reaches every
// inbox exactly once, also those the killed run had already merged.
TEST_F(MailboxRelayTest, EventsRelayedWhileTheDaemonWasKilledArriveOnceAfterItsRestart) {
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
  auto numbers = [](const MonitoredMod& mod) {
    std::vector<int64_t> seen;
    for (const auto& event : inboxOn(mod, "news")) seen.push_back(fieldOf(event, "n").get<int64_t>());
    return seen;
  };
  auto postNews = [&](int from, int to) {
    std::string payload = "[";
    for (int n = from; n <= to; ++n) {
      payload += std::string(n > from ? "," : "") + R"({"channel":"news","n":)" + std::to_string(n) + "}";
    }
    return postAsOtherClient(relay.baseUrl(), payload + "]");
  };
  const std::string cursorFile = daemon.dir() + "/corvane_receive_cursor.json";

  auto first = startDaemon(relay.baseUrl());
  ASSERT_TRUE(postNews(0, 2));
  for (const auto& mod : install.mods) {
    ASSERT_TRUE(waitUntil([&] { return numbers(mod).size() == 3; }, 15s)) << mod.Name << "\n" << first->output();
  }
  ASSERT_TRUE(waitUntil([&] { return contains(readText(cursorFile), "since_id"); }, 10s));
  first->signal(SIGKILL);
  ASSERT_TRUE(first->waitExit(15s).has_value());

  // Relayed while no daemon runs; the kept inboxes still hold 0 to 2.
  ASSERT_TRUE(postNews(3, 5));
  auto second = startDaemon(relay.baseUrl());
  ASSERT_TRUE(postNews(6, 6));
  // Events arrive in id order: once 6 is in, any copy of an earlier one would be too.
  const std::vector<int64_t> everyOnce{0, 1, 2, 3, 4, 5, 6};
  for (const auto& mod : install.mods) {
    EXPECT_TRUE(waitUntil([&] { return !numbers(mod).empty() && numbers(mod).back() == 6; }, 15s)) << mod.Name;
    EXPECT_EQ(numbers(mod), everyOnce) << mod.Name << "\n" << second->output();
  }
  EXPECT_TRUE(contains(second->output(), "Receiver: Resuming from the receive cursor saved ")) << second->output();

  second->signal(SIGTERM);
  EXPECT_EQ(second->waitExit(15s), 0) << second->output();
}

}  // namespace
}  // namespace corvane
