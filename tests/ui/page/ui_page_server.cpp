// The control page's real server with a scriptable fake backend, for the browser tests.
// Prints "url <address>" once it listens, then reads one command per line on standard
// input and answers each with one line:
//   set <json object>  -> "ok"     (snapshot fields, "join_succeeds", "resync_error")
//   hold | release     -> "ok"     (joins and "Fix Audio" wait while held)
//   calls              -> "calls <json array>"
//   shutdowns          -> "shutdowns <n>"
// It ends when standard input closes.
#include <iostream>
#include <string>

#include "common/json.h"
#include "fake_ui_backend.h"
#include "ui/embedded_page.h"
#include "ui/ui_server.h"

using corvane::testing::FakeUiBackend;
using corvane::testing::FakeUiState;

namespace {

void applySettings(FakeUiBackend& fake, const corvane::json::Value& settings) {
  fake.update([&](FakeUiState& s) {
    for (const auto& [key, value] : settings.items()) {
      if (key == "mode") s.mode = value.get<std::string>();
      if (key == "configured_join_code") s.configuredJoinCode = value.get<std::string>();
      if (key == "host_session_code") s.hostSessionCode = value.get<std::string>();
      if (key == "host_connected_clients") s.hostConnectedClients = value.get<int64_t>();
      if (key == "relay_clock_estimator") s.relayClockEstimator = value.get<std::string>();
      if (key == "relay_clock_error_ms") s.relayClockErrorMs = value.get<int64_t>();
      if (key == "joined_session_code") s.joinedSessionCode = value.get<std::string>();
      if (key == "audio_muted") s.audioMuted = value.get<bool>();
      if (key == "last_error") s.lastError = value.get<std::string>();
      if (key == "join_succeeds") s.joinSucceeds = value.get<bool>();
      if (key == "resync_error") s.resyncError = value.get<std::string>();
      if (key == "host_code_to_create") s.hostCodeToCreate = value.get<std::string>();
    }
  });
}

}  // namespace

int main() {
  FakeUiBackend fake;
  auto server = corvane::ui::UiServer::start(fake.backend(), 0, corvane::ui::embeddedIndexHtml());
  if (!server) {
    std::cerr << server.error().message << std::endl;
    return 1;
  }
  std::cout << "url " << (*server)->url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("set ", 0) == 0) {
      auto settings = corvane::json::parse(line.substr(4));
      if (settings && settings->is_object()) applySettings(fake, *settings);
      std::cout << "ok" << std::endl;
    } else if (line == "hold" || line == "release") {
      fake.hold(line == "hold");
      std::cout << "ok" << std::endl;
    } else if (line == "calls") {
      std::cout << "calls " << corvane::json::dump(corvane::json::Value(fake.calls())) << std::endl;
    } else if (line == "shutdowns") {
      std::cout << "shutdowns " << fake.shutdownRequests() << std::endl;
    } else {
      std::cout << "unknown" << std::endl;
    }
  }
  (*server)->stop();
  return 0;
}
