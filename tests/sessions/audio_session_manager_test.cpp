// The session manager's own life: the launch-mode reset, the configuration file and its
// default, the mode switches' refusals, the status file and the last error, on a
// scripted relay and a temp folder beside a stand-in executable.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "../audio/audio_manager_fakes.h"
#include "common/json.h"
#include "common/run_flag.h"
#include "sessions/audio_session_manager.h"
#include "sessions/timer_queue.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// The default file is the two empty keys, indented by two spaces and ending in a newline.
constexpr const char* kDefaultConfig = "{\n  \"mode\": \"\",\n  \"join_code\": \"\"\n}\n";

struct ManagerRig {
  ManagerRig() {
    // The config and status files are written in this folder, so it must exist before the manager
    // starts.
    std::filesystem::create_directories(dir / "files");
    audio = std::make_unique<AudioManager>(AudioManagerOptions{decoder.loader(), outputs.factory(), audioClock});
  }

  /// A manager on the scripted relay; `initialize` runs when asked.
  AudioSessionManager& make(bool initialize = true) {
    AudioSessionDeps deps;
    // Records every service name under mu, since the manager may call from its own threads; only
    // create gets a session code, and every other service gets an empty object.
    deps.callService = [this](const std::string& service, const json::Value& payload) {
      std::lock_guard lock(mu);
      calls.push_back(service);
      (void)payload;
      if (service == "corvane.audio_session.create") {
        return ServiceCallResult{json::Value{{"session_code", "ABCDE-12345"}}, std::nullopt};
      }
      return ServiceCallResult{json::Value::object(), std::nullopt};
    };
    deps.audio = audio.get();
    // The timer queue starts at the same 1,000,000 ms that localNowMs always returns, so timers
    // and the manager agree on now.
    deps.timers = std::make_shared<ManualTimerQueue>(1'000'000);
    deps.localNowMs = [] { return int64_t{1'000'000}; };
    deps.loadPcm = decoder.loader();
    deps.filesDir = dir / "files";
    manager = std::make_unique<AudioSessionManager>(std::move(deps));
    if (initialize) {
      EXPECT_FALSE(manager->initialize({}).has_value());
    }
    return *manager;
  }
  std::string configPath() const { return dir / "files/audio_sync_config.json"; }
  std::string statusPath() const { return dir / "files/audio_sync_status.json"; }
  // An unreadable or unparsable file gives a null value, which the tests catch with is_object.
  json::Value status() const { return json::parse(readText(statusPath())).value_or(json::Value()); }
  std::vector<std::string> serviceCalls() {
    // Hands back a copy taken under the lock, so callers never read the vector while another
    // thread appends to it.
    std::lock_guard lock(mu);
    return calls;
  }

  TempDir dir;
  testing::FakeDecoder decoder;
  testing::FakeOutputFactory outputs;
  std::shared_ptr<testing::FakeClock> audioClock = std::make_shared<testing::FakeClock>();
  std::unique_ptr<AudioManager> audio;
  std::mutex mu;
  std::vector<std::string> calls;
  // Members are destroyed in reverse order, so the manager goes before audio and before the mutex
  // and vector that callService uses.
  std::unique_ptr<AudioSessionManager> manager;  // last: goes first
};

TEST(AudioSessionManagerTest, StartUpClearsTheChosenModeAndKeepsAValidJoinCode) {
  struct Case {
    const char* name;
    const char* fileBefore;  // nullptr: no file
    const char* fileAfter;
    const char* configuredCode;
  };
  // A chosen mode is cleared at start-up and a valid code is rewritten in normal form; a file with
  // no mode and an invalid code is left byte for byte, and a missing file gets the default.
  const Case cases[] = {
      {"host in capitals with a blank", R"({"mode":" HOST ","join_code":"ab cde-fg hij"})",
       "{\n  \"mode\": \"\",\n  \"join_code\": \"ABCDE-FGHIJ\"\n}\n", "ABCDE-FGHIJ"},
      {"no mode and an invalid code: untouched", R"({"mode":"","join_code":"abc"})",
       R"({"mode":"","join_code":"abc"})", ""},
      {"no file: the 36-byte default", nullptr, kDefaultConfig, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManagerRig rig;
    if (c.fileBefore) writeText(rig.configPath(), c.fileBefore);
    AudioSessionManager& manager = rig.make();
    EXPECT_EQ(readText(rig.configPath()), c.fileAfter);
    EXPECT_EQ(manager.selectedMode(), "");
    // With no mode selected, the current mode falls back to host.
    EXPECT_EQ(manager.currentMode(), "host");
    EXPECT_EQ(manager.uiSnapshot({}).ConfiguredJoinCode, c.configuredCode);
  }
  EXPECT_EQ(std::string(kDefaultConfig).size(), 36u);
}

TEST(AudioSessionManagerTest, AFifoNamedLikeAnMp3DoesNotHoldUpStartUp) {
  ManagerRig rig;
  MonitoredMod mod;
  mod.Name = "ModA";
  mod.ModRootPath = rig.dir / "mods/ModA";
  mod.DynamicDataPath = rig.dir / "data/ModA";
  std::filesystem::create_directories(mod.ModRootPath + "/data_static");
  // Nothing ever writes to the FIFO.
  ASSERT_EQ(::mkfifo((mod.ModRootPath + "/data_static/pipe.mp3").c_str(), 0644), 0);
  writeText(mod.ModRootPath + "/data_static/beat.mp3", "not really an mp3, but hashed all the same");
  AudioSessionManager& manager = rig.make(false);
  // Nobody ever writes to the FIFO: a blocking open would never return.
  ASSERT_FALSE(manager.initialize({mod}).has_value());
  EXPECT_TRUE(manager.findAssetForPlayback("", "beat.mp3").has_value());
  // The regular file is hashed and found; the FIFO is skipped.
  EXPECT_FALSE(manager.findAssetForPlayback("", "pipe.mp3").has_value());
}

TEST(AudioSessionManagerTest, WritingBeforeInitializeFails) {
  ManagerRig rig;
  AudioSessionManager& manager = rig.make(false);
  auto err = manager.writeConfig("host", "");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message, "config path is not initialized");
}

TEST(AudioSessionManagerTest, ClientSwitchRefusesCodesThatDoNotNormaliseAndWritesNothing) {
  // None of these normalises: an empty code, one letter short, and only blanks.
  for (const char* code : {"", "ABCDE-FGHI", "   "}) {
    SCOPED_TRACE(code);
    ManagerRig rig;
    AudioSessionManager& manager = rig.make();
    const std::string before = readText(rig.configPath());
    auto err = manager.configureClientMode(code);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message, "a valid session code is required");
    // A refusal writes nothing, calls no service and leaves the mode unchanged.
    EXPECT_EQ(readText(rig.configPath()), before);
    EXPECT_TRUE(rig.serviceCalls().empty());
    EXPECT_EQ(manager.selectedMode(), "");
  }
}

TEST(AudioSessionManagerTest, HostSwitchClearsAStoredJoinCode) {
  ManagerRig rig;
  AudioSessionManager& manager = rig.make();
  ASSERT_FALSE(manager.writeConfig("client", "abcdefghij").has_value());
  // writeConfig stores the code in normal form.
  EXPECT_EQ(readSessionConfigFile(rig.configPath()).JoinCode, "ABCDE-FGHIJ");

  ASSERT_FALSE(manager.configureHostMode().has_value());
  const SessionConfigFile config = readSessionConfigFile(rig.configPath());
  EXPECT_EQ(config.Mode, "host");
  EXPECT_EQ(config.JoinCode, "");
  EXPECT_EQ(manager.currentMode(), "host");

  // Both snapshots show the default session; the page's also the mute flag and the mods.
  rig.audio->SetMuted(true);
  MonitoredMod mod;
  mod.Name = "ModA";
  const AudioSessionUISnapshot ui = manager.uiSnapshot({mod});
  EXPECT_EQ(ui.Mode, "host");
  EXPECT_EQ(ui.HostSessionCode, "ABCDE-12345");
  // With no mod given, the default session is listed under this mod id.
  EXPECT_EQ(ui.HostModID, "corvane_host");
  EXPECT_TRUE(ui.AudioMuted);
  EXPECT_EQ(ui.InstalledMods, std::vector<std::string>{"ModA"});
  EXPECT_EQ(ui.ConfigPath, rig.configPath());
  const LocalBridgeStatusSnapshot status = manager.bridgeStatusSnapshot();
  EXPECT_EQ(status.Mode, "host");
  EXPECT_EQ(status.HostSessionCode, "ABCDE-12345");
  EXPECT_EQ(status.JoinedSessionCode, "");
}

TEST(AudioSessionManagerTest, StatusFileWithoutSessionsHasAnEmptyListAndNoOptionalKeys) {
  ManagerRig rig;
  rig.make();
  const json::Value status = rig.status();
  ASSERT_TRUE(status.is_object()) << readText(rig.statusPath());
  // With no session the list is present but empty, and mode, joined_session and last_error are
  // left out.
  EXPECT_EQ(status["hosted_sessions"], json::Value::array());
  EXPECT_FALSE(status.contains("joined_session"));
  EXPECT_FALSE(status.contains("mode"));
  EXPECT_FALSE(status.contains("last_error"));
  EXPECT_TRUE(status["updated_at"].is_number_integer());
  // Indented by two spaces, no final newline.
  const std::string text = readText(rig.statusPath());
  EXPECT_NE(text.find("\n  \"hosted_sessions\": []"), std::string::npos) << text;
  // The status file has no final newline, unlike the config file.
  EXPECT_NE(text.back(), '\n');
}

TEST(AudioSessionManagerTest, ASessionUnderTwoKeysIsListedOnce) {
  ManagerRig rig;
  AudioSessionManager& manager = rig.make();
  // A mod's first session is stored under its key and, with no default yet, the default key.
  auto hosted = manager.ensureHostedSession("/data/ModA", "ModA", true);
  ASSERT_TRUE(hosted) << hosted.error().message;
  const json::Value status = rig.status();
  // The status file lists each session once, however many keys it is stored under.
  ASSERT_EQ(status["hosted_sessions"].size(), 1u) << readText(rig.statusPath());
  EXPECT_EQ(status["hosted_sessions"][0]["session_code"], "ABCDE-12345");
  EXPECT_EQ(status["hosted_sessions"][0]["mod_id"], "ModA");
}

TEST(AudioSessionManagerTest, OnlyARateLimitMessageIsClearedWhenTheServerAnswersAgain) {
  struct Case {
    std::string lastError;
    std::string after;
  };
  // Only a rate-limit message is cleared, matched without regard to case and with or without a
  // prefix; any other error stays.
  const Case cases[] = {
      {"Host session refresh failed: service request timed out", "Host session refresh failed: service request timed out"},
      {"Host session refresh failed: Rate limit exceeded", ""},
      {"rate LIMIT exceeded", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lastError);
    ManagerRig rig;
    AudioSessionManager& manager = rig.make();
    manager.setLastError(c.lastError);
    EXPECT_EQ(rig.status()["last_error"], c.lastError);
    manager.clearRateLimitError();
    EXPECT_EQ(manager.lastError(), c.after);
    // last_error appears in the status file only while it is not empty.
    EXPECT_EQ(rig.status().contains("last_error"), !c.after.empty());
  }
}

TEST(AudioSessionManagerTest, UiSnapshotKeepsThePagesKeyOrderAndLeavesEmptyTextsOut) {
  AudioSessionUISnapshot empty;
  empty.ConfigPath = "/c";
  empty.StatusPath = "/s";
  // Empty strings are left out, while numbers, flags, paths and the mod list are always written;
  // an unset clock reports "none" with zeros.
  EXPECT_EQ(empty.toJson(),
            R"({"mode":"","host_track_count":0,"host_connected_clients":0,"joined_track_count":0,)"
            R"("audio_muted":false,"config_path":"/c","status_path":"/s","installed_mods":[],)"
            R"("relay_clock_estimator":"none","relay_clock_offset_ms":0,"relay_clock_error_ms":0,)"
            R"("relay_clock_round_trip_ms":0,"relay_clock_age_ms":0})");

  // Positional fields in declaration order; the clock reading gives estimator, offset, error,
  // round trip and age in ms.
  AudioSessionUISnapshot full{"client", "ABCDE-FGHIJ", "HOSTA-00001", "ModA", 2, 3, "ABCDE-FGHIJ", "ModB", 4, true,
                              "Rate limit exceeded", "/c", "/s", {"Mod <A>", "ModB"},
                              ClockReading{ClockEstimator::roundTrip, -1234, 51, 100, 4000, true}};
  EXPECT_EQ(full.toJson(),
            R"({"mode":"client","configured_join_code":"ABCDE-FGHIJ","host_session_code":"HOSTA-00001",)"
            R"("host_mod_id":"ModA","host_track_count":2,"host_connected_clients":3,)"
            R"("joined_session_code":"ABCDE-FGHIJ","joined_mod_id":"ModB","joined_track_count":4,)"
            R"("audio_muted":true,"last_error":"Rate limit exceeded","config_path":"/c","status_path":"/s",)"
            R"("installed_mods":["Mod \u003cA\u003e","ModB"],"relay_clock_estimator":"round_trip",)"
            R"("relay_clock_offset_ms":-1234,"relay_clock_error_ms":51,"relay_clock_round_trip_ms":100,)"
            R"("relay_clock_age_ms":4000})");
}

TEST(AudioSessionManagerTest, ConfigLoopEndsWithinATickAndTheManagerCanGo) {
  ManagerRig rig;
  AudioSessionManager& manager = rig.make();
  RunFlag running{true};
  manager.start(running);
  // Clearing the flag asks the loop to end within one tick.
  running.store(false);
  // Destroying the manager joins its loop thread, which has to return before anything it uses is
  // gone.
  rig.manager.reset();  // joins the loop thread; must not hang or touch a dead manager
  SUCCEED();
}

}  // namespace
}  // namespace corvane
