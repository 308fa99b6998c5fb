// The "corvane_status" heartbeat: one compact message with its 14 keys in sorted order,
// merged into every mod's inbox, the same run id each time and a growing status id.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/run_flag.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/status_heartbeat.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;

// Returns the key names in the order they appear in the text: each one is a lowercase name in
// quotes that directly follows an opening brace or a comma and precedes a colon.
std::vector<std::string> keysInOrder(const std::string& object) {
  std::vector<std::string> keys;
  static const std::regex key(R"re([{,]"([a-z_]+)":)re");
  for (auto it = std::sregex_iterator(object.begin(), object.end(), key); it != std::sregex_iterator(); ++it) {
    keys.push_back((*it)[1]);
  }
  return keys;
}

// Builds mods "ModA" and "ModB" under `dir`. Writing an empty ".keep" file into each one's data
// path creates that folder before any inbox is written there.
std::vector<MonitoredMod> twoMods(const TempDir& dir) {
  std::vector<MonitoredMod> mods;
  for (const char* name : {"ModA", "ModB"}) {
    MonitoredMod mod;
    mod.Name = name;
    mod.ModRootPath = dir / name;
    mod.DynamicDataPath = dir / (std::string(name) + "/data");
    testing::writeText(mod.DynamicDataPath + "/.keep", "");
    mods.push_back(mod);
  }
  return mods;
}

// Collects the "corvane_status" messages from the mod's inbox.json in file order. A missing,
// unparsable or non-array inbox gives an empty list instead of failing.
std::vector<json::Value> heartbeats(const MonitoredMod& mod) {
  std::vector<json::Value> found;
  auto inbox = json::parse(readText(mod.DynamicDataPath + "/inbox.json"));
  if (!inbox || !inbox->is_array()) return found;
  for (const auto& message : *inbox) {
    if (message.value("channel", "") == "corvane_status") found.push_back(message);
  }
  return found;
}

TEST(StatusHeartbeatTest, TheMessageHasItsFourteenKeysSortedAndCompact) {
  LocalBridgeStatusSnapshot snapshot{"host", "ABCDE-12345", "ModA", 2, 3, "", "", 0, "a <b> & c"};
  // The expected text shows 1700000000123 coming out as bridge_status_id and 1700000000 as
  // server_timestamp.
  const std::string text = encodeBridgeStatusMessage(snapshot, "run-1", 1700000000123, 1700000000);
  ASSERT_EQ(text.front(), '[');
  EXPECT_EQ(keysInOrder(text),
            (std::vector<std::string>{"available", "bridge_status_id", "channel", "host_connected_clients",
                                      "host_mod_id", "host_session_code", "host_track_count", "instance_id",
                                      "joined_mod_id", "joined_session_code", "joined_track_count", "last_error",
                                      "mode", "server_timestamp"}));
  EXPECT_EQ(text,
            R"([{"available":true,"bridge_status_id":1700000000123,"channel":"corvane_status",)"
            R"("host_connected_clients":3,"host_mod_id":"ModA","host_session_code":"ABCDE-12345",)"
            R"("host_track_count":2,"instance_id":"run-1","joined_mod_id":"","joined_session_code":"",)"
            R"("joined_track_count":0,"last_error":"a \u003cb\u003e \u0026 c","mode":"host",)"
            R"("server_timestamp":1700000000}])");
}

TEST(StatusHeartbeatTest, EveryModGetsEachHeartbeatWithTheSameRunAndAGrowingId) {
  TempDir dir;
  const auto mods = twoMods(dir);
  int snapshots = 0;
  // The counter records how many times the source is asked for a snapshot across the two
  // heartbeats.
  BridgeStatusSource source{"run-42", [&] {
                              ++snapshots;
                              return LocalBridgeStatusSnapshot{};
                            }};
  sendBridgeStatusHeartbeat(mods, source);
  sendBridgeStatusHeartbeat(mods, source);
  EXPECT_EQ(snapshots, 2);  // one snapshot per heartbeat, shared by every mod

  std::vector<int64_t> firstModIds;
  for (const auto& mod : mods) {
    SCOPED_TRACE(mod.Name);
    auto found = heartbeats(mod);
    ASSERT_EQ(found.size(), 2u) << readText(mod.DynamicDataPath + "/inbox.json");
    EXPECT_EQ(found[0]["instance_id"], "run-42");
    EXPECT_EQ(found[1]["instance_id"], "run-42");
    EXPECT_LT(found[0]["bridge_status_id"].get<int64_t>(), found[1]["bridge_status_id"].get<int64_t>());
    EXPECT_EQ(found[0]["mode"], "");  // no sessions: empty texts and zeros, all keys present
    EXPECT_EQ(found[0].size(), 14u);
    // The first mod's ids are kept, and the second mod must show the same second id. This shows
    // that one encoded message went to both mods.
    if (firstModIds.empty()) {
      for (const auto& h : found) firstModIds.push_back(h["bridge_status_id"].get<int64_t>());
    } else {
      EXPECT_EQ(firstModIds[1], found[1]["bridge_status_id"].get<int64_t>());  // the same text for every mod
    }
  }
}

TEST(StatusHeartbeatTest, StatusIdsKeepGrowingWhenTheClockStandsStillOrStepsBack) {
  // The same clock value is passed twice and then an earlier one, and each id must still be larger
  // than the last. So the id is not simply the time it was given.
  const int64_t a = nextBridgeStatusID(4'000'000'000'000);
  const int64_t b = nextBridgeStatusID(4'000'000'000'000);
  const int64_t c = nextBridgeStatusID(3'000'000'000'000);
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);
}

TEST(StatusHeartbeatTest, TheLoopSendsAtOnceAndStopsOnTheRunFlag) {
  TempDir dir;
  const auto mods = twoMods(dir);
  RunFlag running{true};
  WaitGroup group;
  // The group gets its count before the loop runs on this thread. The zero-bound waitFor below
  // then shows that the loop marked itself done before it returned.
  group.add();
  std::atomic<int> sent{0};
  BridgeStatusSource source{"run-1", [&] {
                              // The first heartbeat ends the run: the loop stops at its first tick.
                              ++sent;
                              running.store(false);
                              return LocalBridgeStatusSnapshot{};
                            }};
  // Runs on the test thread itself. It returns here only because the snapshot callback cleared the
  // run flag during the first heartbeat.
  broadcastBridgeStatusLoop(mods, group, source, running);
  EXPECT_TRUE(group.waitFor(std::chrono::seconds(0)));
  EXPECT_EQ(sent.load(), 1);
  // Checking mods[1] shows that the single tick reached the second mod as well, not just the
  // first.
  EXPECT_EQ(heartbeats(mods[1]).size(), 1u);
}

}  // namespace
}  // namespace corvane
