// The real daemon playing a mod's MP3: a mod writes an "audio_command" into its outbox,
// the sound arrives at a PulseAudio sink, and the mod's inbox gets the answer and the
// end event. Without a sound server the mod gets the error and the daemon carries on.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "../audio/mp3_header_patch.h"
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

const std::string kFixture = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_440hz_1500ms.mp3";
constexpr int64_t kToneMs = 1500;
constexpr double kToneHz = 440;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AudioPlayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods);
    mod = install.mods.at(0);
    daemon.setRelayUrl(relay.baseUrl());
    // The mod's own music, readable by the daemon's uid.
    const std::string music = mod.ModRootPath + "/data_static/music";
    std::filesystem::create_directories(music);
    ::chmod(music.c_str(), 0755);
    tonePath = music + "/tone.mp3";
    std::filesystem::copy_file(kFixture, tonePath, std::filesystem::copy_options::overwrite_existing);
    ::chmod(tonePath.c_str(), 0644);
    // Never let a client library start a sound server of its own.
    writeText(clientConf, "autospawn = no\n");
    ::chmod(clientConf.c_str(), 0644);
  }

  std::unique_ptr<ChildProcess> startDaemon(std::map<std::string, std::string> env) {
    auto process = daemon.start(install.home, std::move(env));
    EXPECT_TRUE(waitUntil([&] { return contains(process->output(), "Config loaded. Monitoring"); }, 20s))
        << process->output();
    return process;
  }

  /// What a mod does: add messages to its outbox (written whole, then renamed in).
  void sendCommands(const std::string& messagesJson) {
    const std::string outbox = mod.DynamicDataPath + "/outbox.json";
    const std::string staging = mod.DynamicDataPath + "/outbox.json.mod";
    writeText(staging, messagesJson);
    ::chmod(staging.c_str(), 0666);  // the daemon rewrites it
    ASSERT_EQ(std::rename(staging.c_str(), outbox.c_str()), 0);
  }

  /// Messages of `channel` in the mod's inbox, in order.
  std::vector<json::Value> inbox(const std::string& channel) {
    std::vector<json::Value> out;
    auto parsed = json::parse(readText(mod.DynamicDataPath + "/inbox.json"));
    if (!parsed || !parsed->is_array()) return out;
    for (auto& message : *parsed) {
      if (message.is_object() && message.value("channel", "") == channel) out.push_back(message);
    }
    return out;
  }

  /// The one message of `channel` with `key` = `value`, once it arrived.
  std::optional<json::Value> awaitMessage(const std::string& channel, const std::string& key, const std::string& value,
                                          std::chrono::seconds deadline = 30s) {
    std::optional<json::Value> found;
    waitUntil([&] {
      for (auto& message : inbox(channel)) {
        if (message.value(key, "") == value) found = message;
      }
      return found.has_value();
    }, deadline, 20ms);
    return found;
  }

  void stopDaemon(ChildProcess& process) {
    EXPECT_TRUE(process.running()) << process.output();
    process.signal(SIGTERM);
    EXPECT_EQ(process.waitExit(15s), 0) << process.output();
  }

  TempDir root;
  FakeInstall install;
  MonitoredMod mod;
  std::string tonePath;
  TempDir pulseConf;
  std::string clientConf = pulseConf / "client.conf";
  RelayProcess relay{{"--hold-seconds", "1"}};
  DaemonInstall daemon;
};

TEST_F(AudioPlayE2E, ModPlaysItsFileAndHearsTheAnswerAndTheEnd) {
  if (!pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
  PrivateNullSink sink;
  ASSERT_TRUE(sink.ok()) << "pactl could not load a null sink";
  SinkRecording recording(sink.monitor());
  ASSERT_TRUE(recording.started()) << recording.parecOutput();

  std::map<std::string, std::string> env{{"PULSE_SERVER", std::getenv("PULSE_SERVER")}, {"PULSE_SINK", sink.name()}};
  if (const char* conf = std::getenv("PULSE_CLIENTCONFIG")) env["PULSE_CLIENTCONFIG"] = conf;
  auto process = startDaemon(env);
  sendCommands(R"([{"channel":"audio_command","action":"play","id":"tone","path":"data_static/music/tone.mp3",)"
               R"("req_id":"r-1","sessionId":"s-1"}])");

  EXPECT_TRUE(waitUntil([&] { return playsAsCorvane(sink.name()); }, 20s, 20ms))
      << "no sink input named Corvane / Corvane Audio\n" << commandOutput("pactl list sink-inputs");

  auto response = awaitMessage("audio_response", "req_id", "r-1");
  ASSERT_TRUE(response) << readText(mod.DynamicDataPath + "/inbox.json") << process->output();
  EXPECT_EQ((*response)["sessionId"], "s-1");
  EXPECT_EQ((*response)["response"], json::parse(R"({"id":"tone","status":"success"})").value());
  EXPECT_GT((*response)["local_audio_event_id"].get<int64_t>(), 0);
  EXPECT_GT((*response)["server_timestamp"].get<int64_t>(), 0);
  EXPECT_EQ(response->size(), 6u) << response->dump();

  auto ended = awaitMessage("audio_event", "id", "tone");
  ASSERT_TRUE(ended) << readText(mod.DynamicDataPath + "/inbox.json") << process->output();
  EXPECT_EQ((*ended)["sessionId"], "s-1");
  EXPECT_EQ((*ended)["type"], "ended");
  EXPECT_EQ((*ended)["path"], tonePath);
  EXPECT_EQ((*ended)["positionMs"], kToneMs);
  EXPECT_EQ((*ended)["durationMs"], kToneMs);
  EXPECT_FALSE(ended->contains("error"));
  EXPECT_GT((*ended)["local_audio_event_id"].get<int64_t>(), (*response)["local_audio_event_id"].get<int64_t>());
  EXPECT_EQ(ended->size(), 9u) << ended->dump();

  SoundProfile heard(recording.finish());
  EXPECT_GE(heard.soundMs(), kToneMs * 9 / 10);
  EXPECT_LE(heard.soundMs(), kToneMs * 11 / 10);
  EXPECT_NEAR(heard.frequency(), kToneHz, kToneHz * 0.02);
  stopDaemon(*process);
}

TEST_F(AudioPlayE2E, WithoutSoundServerTheModGetsTheErrorAndDaemonCarriesOn) {
  auto process = startDaemon({{"PULSE_SERVER", "unix:" + root / "no-such-server/native"},
                              {"PULSE_CLIENTCONFIG", clientConf}});
  sendCommands(R"([{"channel":"audio_command","action":"play","id":"tone","path":"music/tone.mp3",)"
               R"("req_id":"r-1","sessionId":"s-1"}])");
  auto failed = awaitMessage("audio_response", "req_id", "r-1");
  ASSERT_TRUE(failed) << readText(mod.DynamicDataPath + "/inbox.json") << process->output();
  EXPECT_EQ((*failed)["response"],
            json::parse(R"({"status":"error","error":"pulseaudio error: Connection refused"})").value());

  // Still serving commands afterwards.
  sendCommands(R"([{"channel":"Audio_Command","action":"stop_all","req_id":"r-2","sessionId":"s-1"}])");
  auto answered = awaitMessage("audio_response", "req_id", "r-2");
  ASSERT_TRUE(answered) << process->output();
  EXPECT_EQ((*answered)["response"], json::parse(R"({"ok":true,"status":"success"})").value());
  EXPECT_TRUE(inbox("audio_event").empty());
  stopDaemon(*process);
}

// Files that used to end the daemon or hang the mod's sender: MP3s whose Info header
// claims 2^32 - 1 and 2 x 10^8 frames, and a FIFO named like an MP3. Each fails (or
// plays) on its own; the daemon answers every command and carries on.
TEST_F(AudioPlayE2E, LyingHeadersAndFifosFailOnlyTheirOwnCommand) {
  const std::string music = mod.ModRootPath + "/data_static/music";
  const std::string tone = readText(kFixture);
  for (auto [name, frames] : {std::pair{"huge.mp3", 0xFFFFFFFFu}, std::pair{"large.mp3", 200000000u}}) {
    writeText(music + "/" + name, withClaimedFrameCount(tone, frames));
    ::chmod((music + "/" + name).c_str(), 0644);
  }
  ASSERT_EQ(::mkfifo((music + "/pipe.mp3").c_str(), 0644), 0);
  auto process = startDaemon({{"PULSE_SERVER", "unix:" + root / "no-such-server/native"},
                              {"PULSE_CLIENTCONFIG", clientConf}});
  sendCommands(R"([{"channel":"audio_command","action":"play","id":"huge","path":"music/huge.mp3",)"
               R"("req_id":"r-1","sessionId":"s-1"},)"
               R"({"channel":"audio_command","action":"play","id":"large","path":"music/large.mp3",)"
               R"("req_id":"r-2","sessionId":"s-1"},)"
               R"({"channel":"audio_command","action":"play","id":"pipe","path":"music/pipe.mp3",)"
               R"("req_id":"r-3","sessionId":"s-1"},)"
               R"({"channel":"audio_command","action":"stop_all","req_id":"r-4","sessionId":"s-1"}])");
  // Decoded in full (the header is only a hint); only the missing sound server fails them.
  for (const char* reqId : {"r-1", "r-2"}) {
    auto answered = awaitMessage("audio_response", "req_id", reqId);
    ASSERT_TRUE(answered) << reqId << "\n" << process->output();
    EXPECT_EQ((*answered)["response"]["error"], "pulseaudio error: Connection refused") << reqId;
  }
  auto fifo = awaitMessage("audio_response", "req_id", "r-3");
  ASSERT_TRUE(fifo) << process->output();
  EXPECT_EQ((*fifo)["response"]["error"], "read " + music + "/pipe.mp3: not a regular file");
  auto stopped = awaitMessage("audio_response", "req_id", "r-4");
  ASSERT_TRUE(stopped) << process->output();
  EXPECT_EQ((*stopped)["response"]["status"], "success");
  stopDaemon(*process);
}

}  // namespace
}  // namespace corvane::testing
