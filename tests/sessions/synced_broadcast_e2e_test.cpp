// Two real daemons and the real relay: one machine hosts (its mod plays a track through
// an "audio_sync_command"), the other joins with the session code from the host's
// status file, hears the host's track at its own PulseAudio sink, follows the host's
// stop, and plays a later track that the host broadcasts to its members.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "../audio/pulse_sink_recorder.h"
#include "common/json.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "relay_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kTone = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_440hz_1500ms.mp3";
constexpr int64_t kToneMs = 1500;
constexpr double kToneHz = 440;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// Replaces `path` whole, as a mod or an editor would (written aside, renamed in).
void replaceFile(const std::string& path, const std::string& content) {
  const std::string staging = path + ".test";
  writeText(staging, content);
  ::chmod(staging.c_str(), 0666);  // the daemon rewrites it
  ASSERT_EQ(std::rename(staging.c_str(), path.c_str()), 0);
}

/// One player's machine: a game install with a mod that carries the tone, a daemon
/// and a private sink of the shared sound server.
struct Machine {
  explicit Machine(const std::string& relayUrl) {
    install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods);
    mod = install.mods.at(0);
    const std::string music = mod.ModRootPath + "/data_static/music";
    std::filesystem::create_directories(music);
    ::chmod(music.c_str(), 0755);
    std::filesystem::copy_file(kTone, music + "/tone.mp3", std::filesystem::copy_options::overwrite_existing);
    ::chmod((music + "/tone.mp3").c_str(), 0644);
    daemon.setRelayUrl(relayUrl);
  }

  void start(const std::string& clientConf) {
    std::map<std::string, std::string> env{{"PULSE_SERVER", std::getenv("PULSE_SERVER")},
                                           {"PULSE_SINK", sink.name()},
                                           {"PULSE_CLIENTCONFIG", clientConf}};
    process = daemon.start(install.home, env);
    ASSERT_TRUE(waitUntil([&] { return contains(process->output(), "Audio Session: Config "); }, 30s))
        << process->output();
  }

  /// A mod's outbox message list.
  void send(const std::string& messagesJson) { replaceFile(mod.DynamicDataPath + "/outbox.json", messagesJson); }
  void configure(const std::string& mode, const std::string& code) {
    replaceFile(daemon.dir() + "/audio_sync_config.json",
                json::dumpIndented(json::Value{{"mode", mode}, {"join_code", code}}) + "\n");
  }
  json::Value status() const {
    auto parsed = json::parse(readText(daemon.dir() + "/audio_sync_status.json"));
    return parsed && parsed->is_object() ? *parsed : json::Value::object();
  }
  /// The hosted session of `modID` in the status file, or null.
  json::Value hosted(const std::string& modID) const {
    const json::Value all = status().value("hosted_sessions", json::Value::array());
    for (const auto& session : all) {
      if (session.value("mod_id", "") == modID) return session;
    }
    return nullptr;
  }
  int64_t joinedTracks(const std::string& code) const {
    const json::Value joined = status().value("joined_session", json::Value::object());
    return joined.value("session_code", "") == code ? joined.value("track_count", int64_t{-1}) : -1;
  }
  std::string diagnostics() const {
    return "status: " + readText(daemon.dir() + "/audio_sync_status.json") +
           "\noutbox: " + readText(mod.DynamicDataPath + "/outbox.json") + "\n" + process->output();
  }
  void stop() {
    process->signal(SIGTERM);
    EXPECT_EQ(process->waitExit(20s), 0) << process->output();
  }

  TempDir root;
  FakeInstall install;
  MonitoredMod mod;
  DaemonInstall daemon;
  PrivateNullSink sink;
  std::unique_ptr<ChildProcess> process;
};

TEST(SyncedBroadcastE2E, MemberJoinsFollowsTheHostAndPlaysItsBroadcast) {
  if (!pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
  RelayProcess relay{{"--hold-seconds", "1"}};
  TempDir pulseConf;
  const std::string clientConf = pulseConf / "client.conf";
  writeText(clientConf, "autospawn = no\n");
  ::chmod(clientConf.c_str(), 0644);

  Machine host(relay.baseUrl());
  Machine member(relay.baseUrl());
  ASSERT_TRUE(host.sink.ok() && member.sink.ok()) << "pactl could not load a null sink";
  SilentStream hostAwake(host.sink.name()), memberAwake(member.sink.name());
  host.start(clientConf);
  member.start(clientConf);

  // The host mod starts a looping track: nobody listens yet, so it plays at once and
  // the relay only keeps the state.
  host.send(R"([{"channel":"audio_sync_command","action":"play","modId":"e2e.host","id":"loop",)"
            R"("path":"music/tone.mp3","loop":true}])");
  std::string code;
  ASSERT_TRUE(waitUntil([&] {
    const json::Value session = host.hosted("e2e.host");
    if (session.is_null() || session.value("track_count", 0) != 1) return false;
    code = session.value("session_code", "");
    return true;
  }, 30s, 50ms)) << host.diagnostics();
  EXPECT_TRUE(waitUntil([&] { return playsAsCorvane(host.sink.name()); }, 20s, 20ms)) << host.diagnostics();

  // The member types the code in lower case, without the hyphen.
  SinkRecording joinedSound(member.sink.monitor());
  ASSERT_TRUE(joinedSound.started()) << joinedSound.parecOutput();
  std::string typed = code;
  typed.erase(std::remove(typed.begin(), typed.end(), '-'), typed.end());
  for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  member.configure("client", typed);
  ASSERT_TRUE(waitUntil([&] { return member.joinedTracks(code) == 1; }, 30s, 50ms)) << member.diagnostics();
  EXPECT_TRUE(waitUntil([&] { return playsAsCorvane(member.sink.name()); }, 20s, 20ms)) << member.diagnostics();
  EXPECT_TRUE(joinedSound.waitFor([](const SoundProfile& heard) { return heard.soundMs() >= 500; }))
      << member.diagnostics();

  // The host learns of its member through its heartbeat (every 8 to 10 s).
  ASSERT_TRUE(waitUntil([&] { return host.hosted("e2e.host").value("connected_clients", 0) >= 1; }, 30s, 100ms))
      << host.diagnostics();

  // The host stops its track: the member's copy stops too.
  host.send(R"([{"channel":"audio_sync_command","action":"stop","modId":"e2e.host","id":"loop"}])");
  ASSERT_TRUE(waitUntil([&] { return member.joinedTracks(code) == 0; }, 30s, 50ms)) << member.diagnostics();
  EXPECT_TRUE(waitUntil([&] { return !playsAsCorvane(member.sink.name()); }, 10s, 20ms)) << member.diagnostics();
  EXPECT_TRUE(waitUntil([&] { return !playsAsCorvane(host.sink.name()); }, 10s, 20ms)) << host.diagnostics();
  SoundProfile loopHeard(joinedSound.finish());
  EXPECT_NEAR(loopHeard.frequency(), kToneHz, kToneHz * 0.02);

  // With a member listening, a play is broadcast and starts on both machines at the
  // server time the relay stamped (the default lead of 400 ms).
  SinkRecording hostSound(host.sink.monitor());
  SinkRecording memberSound(member.sink.monitor());
  ASSERT_TRUE(hostSound.started() && memberSound.started());
  const auto sent = std::chrono::steady_clock::now();
  host.send(R"([{"channel":"audio_sync_command","action":"play","modId":"e2e.host","id":"once",)"
            R"("path":"music/tone.mp3"}])");
  // A broadcast that goes missing may be lost on either side: both are shown.
  ASSERT_TRUE(waitUntil([&] { return member.joinedTracks(code) == 1; }, 30s, 20ms))
      << "member " << member.diagnostics() << "\nhost " << host.diagnostics();
  // Each track ends on its own: the host tells the relay, the member drops the record.
  ASSERT_TRUE(waitUntil([&] { return member.joinedTracks(code) == 0; }, 30s, 50ms))
      << "member " << member.diagnostics() << "\nhost " << host.diagnostics();
  std::printf("broadcast play: member's record came and went %.0f ms after the command was written\n",
              std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - sent).count());
  EXPECT_TRUE(waitUntil([&] { return host.hosted("e2e.host").value("track_count", -1) == 0; }, 10s, 20ms))
      << host.diagnostics();

  for (auto [name, recording] : {std::pair{"host", &hostSound}, std::pair{"member", &memberSound}}) {
    SoundProfile heard(recording->finish());
    std::printf("%s heard %lld ms of the broadcast tone, windows %zu..%zu\n", name,
                static_cast<long long>(heard.soundMs()), heard.soundSpan().first, heard.soundSpan().second);
    EXPECT_GE(heard.soundMs(), kToneMs * 9 / 10) << name;
    EXPECT_LE(heard.soundMs(), kToneMs * 11 / 10) << name;
    EXPECT_NEAR(heard.frequency(), kToneHz, kToneHz * 0.02) << name;
  }

  member.stop();
  host.stop();
  // Suspended, not closed: the host mod's restore marker stays for a restart.
  EXPECT_TRUE(std::filesystem::exists(host.mod.DynamicDataPath + "/audio_sync_session.json"));
}

}  // namespace
}  // namespace corvane::testing
