// Two real daemons sharing a synced session through the real corvane-relay: a host
// whose mod plays a file and a member who joined its code. Each plays into its own
// sink; the two sinks are the two channels of one recording, so what the member hears
// is compared with what the host hears on one clock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/curl/http_client.h"
#include "common/json.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "redis_process.h"
#include "relay_process.h"
#include "session_player.h"
#include "split_sink.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kHostOnlyTone = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_440hz_1500ms.mp3";
constexpr int kLeft = 0;   // the host's channel
constexpr int kRight = 1;  // the member's channel
// How far apart the same beep may start on the two machines in this test; the
// synced-start benchmark measures the real figure.
constexpr double kSameMomentMs = 30;

/// Ends every stream playing into `sinkName`, as a sound server does when the device
/// goes away: the daemon's track fails and its sound stops.
void killStreamsOn(const std::string& sinkName) {
  const std::string sinkIndex = pactlIndexOf("sinks", sinkName);
  const std::string inputs = commandOutput("pactl list sink-inputs");
  for (size_t at = inputs.find("Sink Input #"); at != std::string::npos;) {
    const size_t next = inputs.find("Sink Input #", at + 1);
    const std::string block = inputs.substr(at, next == std::string::npos ? std::string::npos : next - at);
    if (block.find("\tSink: " + sinkIndex + "\n") != std::string::npos) {
      const std::string index = block.substr(12, block.find('\n') - 12);
      commandOutput("pactl kill-sink-input " + index);
    }
    at = next;
  }
}

/// "Fix Audio" on a player's control page, as the page posts it.
int fixAudio(const SessionPlayer& player) {
  std::string url = readText(player.daemon.dir() + "/corvane_ui_url.txt");
  while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
  HttpClient http(std::chrono::seconds(30));
  auto answer = http.post(url + "/api/audio/resync", {}, "");
  return answer.hasResponse() ? answer.response().statusCode : 0;
}

class SyncedSessionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
    ASSERT_TRUE(sink.ok()) << "pactl could not load the split sink";
    // Both players' sinks keep running, as a sound card does while the game plays: an
    // idle null sink wakes late and swallows the start of what comes.
    leftAwake = std::make_unique<SilentStream>(sink.left());
    rightAwake = std::make_unique<SilentStream>(sink.right());
    recording = std::make_unique<SinkRecording>(sink.monitor());
    ASSERT_TRUE(recording->started()) << recording->parecOutput();
    host.start(sink.left());
    member.start(sink.right());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- host log\n%s\n---- member log\n%s\n", host.daemon.log().c_str(), member.daemon.log().c_str());
    }
    host.stop();
    member.stop();
  }

  /// The host mod's session, created by a harmless command.
  std::string openHostSession() {
    host.sendSync(R"("action":"stop_all")");
    std::string code;
    EXPECT_TRUE(waitUntil([&] { return !(code = host.hostedCode()).empty(); }, 20s)) << host.status().dump();
    return code;
  }

  /// The member joins with the code typed the way a player might; with `untilHostKnows`
  /// also waits until the host learns of it (member counts arrive with the host's
  /// heartbeats, every 8 to 10 s, and decide whether a play is broadcast).
  void joinMember(const std::string& code, bool untilHostKnows = true) {
    std::string typed;
    for (char c : code) {
      if (c != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (typed.size() == 3) typed += ' ';
    }
    // The daemon clears the chosen mode as it sets up its sessions, before its page is up:
    // a choice made earlier would be lost.
    ASSERT_TRUE(waitUntil([&] { return member.pageState().contains("mode"); }, 20s)) << member.process->output();
    member.choose("client", typed);
    ASSERT_TRUE(waitUntil([&] { return member.joinedCode() == code; }, 20s))
        << member.status().dump() << member.process->output();
    if (!untilHostKnows) return;
    ASSERT_TRUE(waitUntil([&] { return host.connectedClients() >= 1; }, 25s)) << host.status().dump();
  }

  /// Every beep the member heard started within kSameMomentMs of one the host heard.
  /// Returns how many beeps each heard.
  std::pair<size_t, size_t> expectMemberHeardWithHost(const std::vector<int16_t>& heard) {
    auto hostOnsets = onsetsMs(heard, kLeft);
    auto memberOnsets = onsetsMs(heard, kRight);
    for (double at : memberOnsets) {
      double nearest = 1e9;
      for (double hostAt : hostOnsets) nearest = std::min(nearest, std::abs(hostAt - at));
      EXPECT_LE(nearest, kSameMomentMs) << "member beep at " << at << " ms has no host beep beside it";
    }
    return {hostOnsets.size(), memberOnsets.size()};
  }

  SplitSink sink;
  std::unique_ptr<SilentStream> leftAwake, rightAwake;
  std::unique_ptr<SinkRecording> recording;
  RelayProcess relay{{"--hold-seconds", "5", "--client-share-events", "100000", "--client-posts-per-second", "0"}};
  SessionPlayer host{relay.baseUrl()};
  SessionPlayer member{relay.baseUrl()};
};

TEST_F(SyncedSessionE2E, MemberHearsWhatTheHostPlaysAndFollowsPauseResumeSeekAndStop) {
  const std::string code = openHostSession();
  joinMember(code);

  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3","loop":true)");
  std::this_thread::sleep_for(3500ms);  // beeps at 1 and 3 s
  host.sendSync(R"("action":"pause","id":"beeps")");
  std::this_thread::sleep_for(1500ms);
  host.sendSync(R"("action":"resume","id":"beeps")");
  std::this_thread::sleep_for(2500ms);  // resumes at ~3.5 s: the beep at 5 s
  // A seek is a play of the same id at another offset: 6.5 s, so the next beep is 0.5 s away.
  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3","loop":true,"offsetMs":6500)");
  std::this_thread::sleep_for(1500ms);
  host.sendSync(R"("action":"stop","id":"beeps")");
  std::this_thread::sleep_for(1500ms);  // nothing after the stop, on either side

  auto heard = recording->finish();
  auto [hostBeeps, memberBeeps] = expectMemberHeardWithHost(heard);
  EXPECT_GE(hostBeeps, 4u);
  EXPECT_EQ(memberBeeps, hostBeeps) << "the member heard a different number of beeps";
  EXPECT_TRUE(member.status().value("last_error", "").empty()) << member.status().dump();
  EXPECT_EQ(host.status()["hosted_sessions"][0].value("track_count", -1), 0) << host.status().dump();
}

// The code a host shares is the one its page shows before any mod has played: the
// host's first mod then plays in that very session, to the members already in it.
TEST_F(SyncedSessionE2E, MemberWhoJoinedTheCodeOnTheHostsPageHearsTheHostsFirstMod) {
  std::string shown;
  ASSERT_TRUE(waitUntil([&] { return !(shown = host.pageState().value("host_session_code", "")).empty(); }, 20s))
      << host.pageState().dump();
  joinMember(shown, false);
  ASSERT_TRUE(waitUntil([&] { return host.pageState().value("host_connected_clients", 0) >= 1; }, 25s))
      << host.pageState().dump();

  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3","loop":true)");
  std::this_thread::sleep_for(3500ms);  // beeps at 1 and 3 s
  host.sendSync(R"("action":"stop","id":"beeps")");
  std::this_thread::sleep_for(1000ms);

  auto heard = recording->finish();
  auto [hostBeeps, memberBeeps] = expectMemberHeardWithHost(heard);
  EXPECT_GE(hostBeeps, 2u);
  EXPECT_EQ(memberBeeps, hostBeeps) << "the member of the shown code did not hear the host's mod";
  const json::Value page = host.pageState();
  EXPECT_EQ(page.value("host_session_code", ""), shown) << page.dump();
  EXPECT_EQ(page.value("host_mod_id", ""), "beeps_mod") << page.dump();
  EXPECT_EQ(page.value("host_connected_clients", 0), 1) << page.dump();
  // One session, the shown one, now the mod's: in the status file and the mod's marker.
  EXPECT_EQ(host.status()["hosted_sessions"].size(), 1u) << host.status().dump();
  EXPECT_EQ(host.hostedCode(), shown) << host.status().dump();
  auto marker = json::parse(readText(host.mod.DynamicDataPath + "/audio_sync_session.json"));
  ASSERT_TRUE(marker && marker->is_object());
  EXPECT_EQ(marker->value("session_code", ""), shown);
  EXPECT_EQ(member.joinedCode(), shown) << member.status().dump();
}

TEST_F(SyncedSessionE2E, MemberJoiningLateStartsMidTrackWithTheHost) {
  const std::string code = openHostSession();
  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3")");  // no member yet: plays at once
  std::this_thread::sleep_for(2000ms);
  joinMember(code, false);  // the member joins a track already 2 s (or more) in
  ASSERT_TRUE(waitUntil([&] { return member.status()["joined_session"].value("track_count", 0) == 1; }, 10s))
      << member.status().dump();
  std::this_thread::sleep_for(7000ms);

  auto heard = recording->finish();
  auto [hostBeeps, memberBeeps] = expectMemberHeardWithHost(heard);
  // The host plays the track's four beeps from its start, unless the sound server held
  // its new stream back: then it skips to its place on the track's timeline, and the
  // first beep may go with what it skipped.
  EXPECT_GE(hostBeeps, 3u);
  EXPECT_GE(memberBeeps, 1u) << "the member never started the track";
  EXPECT_LT(memberBeeps, 4u) << "the member started from the beginning instead of mid-track";
}

TEST_F(SyncedSessionE2E, HostRestartReclaimsItsSessionAndPlayback) {
  const std::string code = openHostSession();
  joinMember(code);
  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3","loop":true)");
  std::this_thread::sleep_for(1500ms);

  host.stop();  // suspends the session on the relay; the marker stays in the mod's folder
  host.start(sink.left());
  host.sendSync(R"("action":"restore")");  // the game runs the mod again and asks for its session back
  ASSERT_TRUE(waitUntil([&] { return host.hostedCode() == code; }, 20s)) << host.status().dump();
  EXPECT_TRUE(contains(host.process->output(), "Audio Session: Reclaimed session " + code)) << host.process->output();
  // The member, told "offline" meanwhile, joins again and hears the same loop. (While
  // the host was away the member played on alone until told: only what follows counts.)
  ASSERT_TRUE(waitUntil([&] { return member.joinedCode() == code; }, 20s)) << member.status().dump();
  recording->finish();
  recording = std::make_unique<SinkRecording>(sink.monitor());
  ASSERT_TRUE(recording->started());
  std::this_thread::sleep_for(5000ms);

  auto heard = recording->finish();
  auto [hostBeeps, memberBeeps] = expectMemberHeardWithHost(heard);
  EXPECT_GE(hostBeeps, 2u);
  EXPECT_GE(memberBeeps, 2u);
  EXPECT_EQ(host.status()["hosted_sessions"][0].value("track_count", 0), 1) << host.status().dump();
}

TEST_F(SyncedSessionE2E, FixAudioRebuildsTheMembersPlaybackInStep) {
  const std::string code = openHostSession();
  joinMember(code);
  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3","loop":true)");
  ASSERT_TRUE(waitUntil([&] { return playsAsCorvane(sink.right()); }, 10s));
  std::this_thread::sleep_for(2500ms);

  killStreamsOn(sink.right());  // the member's sound is gone
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fixAudio(member), 200) << member.daemon.log();
  std::this_thread::sleep_for(4500ms);

  auto heard = recording->finish();
  auto [hostBeeps, memberBeeps] = expectMemberHeardWithHost(heard);
  EXPECT_GE(memberBeeps + 2, hostBeeps) << "Fix Audio did not bring the member's sound back";
  auto hostOnsets = onsetsMs(heard, kLeft), memberOnsets = onsetsMs(heard, kRight);
  ASSERT_FALSE(memberOnsets.empty());
  EXPECT_NEAR(memberOnsets.back(), hostOnsets.back(), kSameMomentMs) << "the member did not play to the end";
}

TEST_F(SyncedSessionE2E, MemberWithoutTheFileSaysWhichAssetIsMissing) {
  placeFile(kHostOnlyTone, host.mod.ModRootPath + "/data_static/music/host_only.mp3");
  const std::string code = openHostSession();
  joinMember(code);
  host.sendSync(R"("action":"play","id":"tone","path":"music/host_only.mp3")");

  std::string lastError;
  ASSERT_TRUE(waitUntil([&] { return contains(lastError = member.status().value("last_error", ""), "Missing local asset"); },
                        20s))
      << member.status().dump();
  EXPECT_TRUE(contains(lastError, "Missing local asset for music/host_only.mp3 (")) << lastError;
  std::this_thread::sleep_for(2000ms);  // the host's tone (1.5 s) plays out
  // The mods hear it too, through the status heartbeat.
  EXPECT_TRUE(waitUntil([&] { return contains(readText(member.mod.DynamicDataPath + "/inbox.json"), "Missing local asset"); },
                        5s));
  auto heard = recording->finish();
  EXPECT_GT(soundMsBetween(heard, kLeft, 0, 1e9), 1000) << "the host did not play its own file";
  EXPECT_EQ(soundMsBetween(heard, kRight, 0, 1e9), 0) << "the member played something";
}

// Two relays on one Redis: the host's daemon reaches one, the member's the other, as
// behind a proxy that spreads clients over instances.
class SyncedSessionAcrossRelaysE2E : public SyncedSessionE2E {
 protected:
  void SetUp() override {
    host.daemon.setRelayUrl(hostRelay.baseUrl());
    member.daemon.setRelayUrl(memberRelay.baseUrl());
    SyncedSessionE2E::SetUp();
  }

  static std::vector<std::string> onRedis(const RedisProcess& redis) {
    return {"--redis", redis.url(), "--hold-seconds", "5", "--client-share-events", "100000",
            "--client-posts-per-second", "0"};
  }

  RedisProcess redis;
  RelayProcess hostRelay{onRedis(redis)};
  RelayProcess memberRelay{onRedis(redis)};
};

TEST_F(SyncedSessionAcrossRelaysE2E, MemberOnAnotherRelayHearsWhatTheHostPlays) {
  const std::string code = openHostSession();
  joinMember(code);
  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3","loop":true)");
  std::this_thread::sleep_for(3500ms);  // beeps at 1 and 3 s
  host.sendSync(R"("action":"stop","id":"beeps")");
  std::this_thread::sleep_for(1000ms);

  auto heard = recording->finish();
  auto [hostBeeps, memberBeeps] = expectMemberHeardWithHost(heard);
  EXPECT_GE(hostBeeps, 2u);
  EXPECT_EQ(memberBeeps, hostBeeps) << "the member heard a different number of beeps";
  EXPECT_TRUE(member.status().value("last_error", "").empty()) << member.status().dump();
}

}  // namespace
}  // namespace corvane::testing
