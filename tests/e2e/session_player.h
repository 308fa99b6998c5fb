#pragma once
// One player's machine for black-box session tests and benchmarks: a fake game
// install whose first mod carries the beeps fixture, the real daemon copied into its
// own folder, and what a mod and a player do to it (outbox commands, the mode file).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "lib/curl/http_client.h"
#include "common/json.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane::testing {

// 8 s of silence with a 150 ms beep of 1 kHz at 1, 3, 5 and 7 s.
inline const std::string kBeepsFixture = std::string(CORVANE_SOURCE_DIR) + "/tests/fixtures/mp3/s44_stereo_beeps_8s.mp3";

inline bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

inline void placeFile(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  ::chmod(std::filesystem::path(to).parent_path().c_str(), 0755);
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
  ::chmod(to.c_str(), 0644);
}

/// One player's machine: a fake game install whose first mod carries the beeps, and
/// the daemon copied into its own folder.
struct SessionPlayer {
  explicit SessionPlayer(const std::string& relayUrl) {
    install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods);
    mod = install.mods.at(0);
    placeFile(kBeepsFixture, mod.ModRootPath + "/data_static/music/beeps.mp3");
    daemon.setRelayUrl(relayUrl);
  }

  /// Starts the daemon playing into `sink`; waits until it serves its mods.
  void start(const std::string& sink) {
    using namespace std::chrono_literals;
    std::map<std::string, std::string> env{{"PULSE_SERVER", std::getenv("PULSE_SERVER")}, {"PULSE_SINK", sink}};
    if (const char* conf = std::getenv("PULSE_CLIENTCONFIG")) env["PULSE_CLIENTCONFIG"] = conf;
    process = daemon.start(install.home, env);
    ASSERT_TRUE(waitUntil([&] { return contains(process->output(), "Config loaded. Monitoring"); }, 20s))
        << process->output();
  }

  void stop() {
    using namespace std::chrono_literals;
    if (!process) return;
    process->signal(SIGTERM);
    EXPECT_EQ(process->waitExit(20s), 0) << process->output();
    process.reset();
  }

  /// What the mod does: its outbox written whole, then renamed in.
  void sendSync(const std::string& fieldsJson) {
    using namespace std::chrono_literals;
    const std::string staging = mod.DynamicDataPath + "/outbox.json.mod";
    writeText(staging, R"([{"channel":"audio_sync_command","modId":"beeps_mod",)" + fieldsJson + "}]");
    ::chmod(staging.c_str(), 0666);
    ASSERT_EQ(std::rename(staging.c_str(), (mod.DynamicDataPath + "/outbox.json").c_str()), 0);
    // Handled (or kept after a failure) once the daemon has rewritten the outbox.
    EXPECT_TRUE(waitUntil([&] { return readText(mod.DynamicDataPath + "/outbox.json") == "[]"; }, 20s, 10ms))
        << fieldsJson << "\n" << readText(mod.DynamicDataPath + "/outbox.json") << "\n" << process->output();
  }

  /// The player's choice, written as a player editing the file would.
  void choose(const std::string& mode, const std::string& joinCode) {
    writeText(daemon.dir() + "/audio_sync_config.json",
              json::dumpIndented(json::Value{{"join_code", joinCode}, {"mode", mode}}) + "\n");
  }

  json::Value status() const {
    auto parsed = json::parse(readText(daemon.dir() + "/audio_sync_status.json"));
    return parsed && parsed->is_object() ? *parsed : json::Value::object();
  }

  /// What the control page shows: its state answer, or an empty object while the page
  /// is not up yet.
  json::Value pageState() const {
    std::string url = readText(daemon.dir() + "/corvane_ui_url.txt");
    while (!url.empty() && std::isspace(static_cast<unsigned char>(url.back()))) url.pop_back();
    if (url.empty()) return json::Value::object();
    HttpClient http(std::chrono::seconds(30));
    auto answer = http.get(url + "/api/state");
    if (!answer.hasResponse() || answer.response().statusCode != 200) return json::Value::object();
    auto parsed = json::parse(answer.response().body);
    return parsed && parsed->is_object() ? *parsed : json::Value::object();
  }

  /// The code of the session the host mod plays in, once there is one.
  std::string hostedCode() const {
    auto current = status();
    for (const auto& hosted : current.value("hosted_sessions", json::Value::array())) {
      if (hosted.value("mod_id", "") == "beeps_mod") return hosted.value("session_code", "");
    }
    return "";
  }
  int64_t connectedClients() const {
    auto current = status();
    for (const auto& hosted : current.value("hosted_sessions", json::Value::array())) {
      if (hosted.value("mod_id", "") == "beeps_mod") return hosted.value("connected_clients", int64_t{0});
    }
    return 0;
  }
  std::string joinedCode() const {
    auto current = status();
    return current.contains("joined_session") ? current["joined_session"].value("session_code", "") : "";
  }

  TempDir root;
  FakeInstall install;
  MonitoredMod mod;
  DaemonInstall daemon;
  std::unique_ptr<ChildProcess> process;
};

}  // namespace corvane::testing
