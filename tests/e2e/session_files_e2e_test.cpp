// The real daemon with something other than a file under "audio_sync_config.json" from
// the start: a FIFO used to hang it in open() right after "Config loaded" (no relay
// loops, no control page, no heartbeats), a link to /dev/zero made it read without end.
// It now starts, says once that it does not read the file, hosts as usual, and follows
// the good file the player puts there later.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "common/json.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "relay_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::catchesExitSignals;
using testing::readText;
using testing::waitUntil;
using testing::writeText;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

size_t occurrences(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

struct UnreadableConfig {
  const char* name;
  std::function<int(const std::string& path)> make;  // 0 on success
};

void PrintTo(const UnreadableConfig& c, std::ostream* os) { *os << c.name; }

const UnreadableConfig kConfigs[] = {
    {"fifo", [](const std::string& path) { return ::mkfifo(path.c_str(), 0644); }},
    {"link_to_dev_zero", [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()); }},
};

class SessionFilesE2E : public ::testing::TestWithParam<UnreadableConfig> {
 protected:
  json::Value status() const {
    auto parsed = json::parse(readText(daemon.dir() + "/audio_sync_status.json"));
    return parsed && parsed->is_object() ? *parsed : json::Value::object();
  }

  testing::TempDir root;
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
  testing::DaemonInstall daemon;
};

TEST_P(SessionFilesE2E, DaemonStartsPastAnUnreadableConfigAndFollowsAGoodOneLater) {
  auto install = testing::makeFakeInstall(root.path(), testing::FakeLayout::ThreeLocalMods);
  daemon.setRelayUrl(relay.baseUrl());
  const std::string config = daemon.dir() + "/audio_sync_config.json";
  ASSERT_EQ(GetParam().make(config), 0);

  auto process = daemon.start(install.home);
  const std::string refused = "Audio Session: Session file not read: " + config + " is not a regular file";
  // Past the configuration: the control page is up and the default session is hosted
  // on the relay (so its heartbeats go on).
  ASSERT_TRUE(waitUntil([&] { return contains(process->output(), "Config loaded. Monitoring"); }, 20s))
      << process->output();
  ASSERT_TRUE(waitUntil([&] { return ::access((daemon.dir() + "/corvane_ui_url.txt").c_str(), F_OK) == 0; }, 20s))
      << process->output();
  ASSERT_TRUE(waitUntil([&] { return !status().value("hosted_sessions", json::Value::array()).empty(); }, 20s))
      << process->output();
  EXPECT_TRUE(contains(process->output(), refused)) << process->output();

  // The player's good file, put in its place, is followed on the loop's next pass.
  writeText(config + ".new", R"({"mode": "client", "join_code": "abcde-12345"})");
  ::chmod((config + ".new").c_str(), 0644);
  ASSERT_EQ(std::rename((config + ".new").c_str(), config.c_str()), 0);
  EXPECT_TRUE(waitUntil([&] { return status().value("mode", "") == "client"; }, 20s))
      << status().dump() << "\n" << process->output();
  EXPECT_EQ(occurrences(process->output(), refused), 1u) << "logged once, not at every pass";

  ASSERT_TRUE(waitUntil([&] { return catchesExitSignals(process->pid()); }, 10s));
  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(20s), 0) << process->output();
}

INSTANTIATE_TEST_SUITE_P(Configs, SessionFilesE2E, ::testing::ValuesIn(kConfigs),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane
