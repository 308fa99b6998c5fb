// The real daemon's "corvane_status" heartbeat: in every mod's inbox right after the
// loops start and once a second after that, never posted to the relay; and relayed
// session events, for any session, never reach an inbox.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "../mailbox/relay_client_test_support.h"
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
using testing::TempDir;
using testing::waitUntil;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> inboxOn(const MonitoredMod& mod, const std::string& channel) {
  std::vector<std::string> found;
  auto events = json::decodeRawArray(readText(mod.DynamicDataPath + "/inbox.json"));
  if (!events) return found;
  for (const auto& event : *events) {
    if (fieldOf(event, "channel") == channel) found.push_back(event);
  }
  return found;
}

class StatusHeartbeatE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods); }

  TempDir root;
  testing::FakeInstall install;
  DaemonInstall daemon;
};

TEST_F(StatusHeartbeatE2ETest, EveryInboxGetsHeartbeatsThatNeverGoToTheRelay) {
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
  daemon.setRelayUrl(relay.baseUrl());
  auto process = daemon.start(install.home);
  // The session manager's line comes right before the relay loops start.
  ASSERT_TRUE(waitUntil([&] { return contains(process->output(), "Audio Session: Config "); }, 30s))
      << process->output();
  const auto loopsStarting = std::chrono::steady_clock::now();
  for (const auto& mod : install.mods) {
    ASSERT_TRUE(waitUntil([&] { return !inboxOn(mod, "corvane_status").empty(); }, 10s, 1ms))
        << mod.Name << "\n" << process->output();
  }
  const double firstMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - loopsStarting).count();
  std::printf("first heartbeat in all 3 inboxes: %.1f ms after the session manager's start line\n", firstMs);

  // One a second after that, from the same run, with growing ids.
  const MonitoredMod& mod = install.mods[2];
  ASSERT_TRUE(waitUntil([&] { return inboxOn(mod, "corvane_status").size() >= 3; }, 10s)) << process->output();
  auto beats = inboxOn(mod, "corvane_status");
  std::set<std::string> runs;
  for (size_t i = 0; i < beats.size(); ++i) {
    runs.insert(fieldOf(beats[i], "instance_id").get<std::string>());
    EXPECT_EQ(json::parse(beats[i])->size(), 14u) << beats[i];
    if (i > 0) {
      EXPECT_GT(fieldOf(beats[i], "bridge_status_id").get<int64_t>(),
                fieldOf(beats[i - 1], "bridge_status_id").get<int64_t>());
    }
  }
  EXPECT_EQ(runs.size(), 1u);
  EXPECT_EQ(fieldOf(beats[0], "mode"), "");
  EXPECT_EQ(fieldOf(beats[0], "available"), true);

  testing::RelayObserver observer(relay.baseUrl());
  for (const auto& event : observer.settle(2500ms)) {
    EXPECT_NE(fieldOf(event, "channel"), "corvane_status") << event;
  }

  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(15s), 0) << process->output();
}

TEST_F(StatusHeartbeatE2ETest, SessionEventsNeverReachAnInboxAndHeartbeatsAreNeverPosted) {
  // The relay emits session events itself; a bare server stands in for it and answers
  // every request (posts and polls alike) with one envelope: a session event for a
  // session this machine has not joined, and an ordinary event.
  const std::string body =
      R"({"events":[{"channel":"audio_session_event","session_code":"ZZZZZ-99999","type":"play"},)"
      R"({"channel":"Audio_Session_Event","session_code":"ZZZZZ-99999","type":"stop"},)"
      R"({"channel":"news","n":1}],"last_event_id":7,"server_now":1700000000,"server_now_ms":1700000000000})";
  testing::RecordingServer server("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                                  50ms);
  daemon.setRelayUrl(server.url());
  auto process = daemon.start(install.home);
  for (const auto& mod : install.mods) {
    ASSERT_TRUE(waitUntil([&] { return !inboxOn(mod, "news").empty() && !inboxOn(mod, "corvane_status").empty(); },
                          30s))
        << mod.Name << "\n" << process->output();
  }
  // Some more polls and heartbeats go by.
  ASSERT_TRUE(waitUntil([&] { return inboxOn(install.mods[0], "corvane_status").size() >= 3; }, 10s));
  for (const auto& mod : install.mods) {
    EXPECT_TRUE(inboxOn(mod, "audio_session_event").empty()) << readText(mod.DynamicDataPath + "/inbox.json");
    EXPECT_TRUE(inboxOn(mod, "Audio_Session_Event").empty()) << readText(mod.DynamicDataPath + "/inbox.json");
  }
  for (const auto& request : server.requests()) {
    EXPECT_FALSE(contains(request.body, "corvane_status")) << request.requestLine << "\n" << request.body;
  }

  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(15s), 0) << process->output();
}

}  // namespace
}  // namespace corvane
