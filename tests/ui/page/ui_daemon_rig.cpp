// The real daemon behind the control page, for the browser tests: a corvane-relay on a
// free loopback port and the daemon with a fake game install using it. Prints
// "url <address>" once the page answers, then reads one command per line on standard
// input and answers each with one line:
//   host         -> "code <session code>"  another player hosts a session at the relay
//   members      -> "members <n>"          members of that player's session (its heartbeat)
//   join <code>  -> "joined"               another player joins the session <code>
//   running      -> "running" | "exited <status>"
//   wait-exit    -> "exited <status>" once the daemon ended (within 60 s), else "running"
//   file <name>  -> "file <JSON string>"   a file beside the daemon ("" when missing)
// A failing relay call answers "error <message>". When standard input closes, the daemon
// (if still running) is stopped with SIGTERM and everything is removed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "common/json.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "relay_process.h"
#include "session_peer.h"
#include "temp_dir.h"
#include "ui_http.h"
#include "wait.h"

using namespace corvane::testing;
using namespace std::chrono_literals;
namespace json = corvane::json;

namespace {

// The answers go to the descriptor standard output had at start; everything else that
// writes to standard output (test helpers reporting a failure) lands on standard error.
FILE* answers = nullptr;

void answer(const std::string& line) {
  std::fprintf(answers, "%s\n", line.c_str());
  std::fflush(answers);
}

std::string exitText(ChildProcess& daemon, std::chrono::milliseconds wait) {
  auto status = daemon.waitExit(wait);
  return status ? "exited " + std::to_string(*status) : "running";
}

// The page's address from the daemon's log line, once the page answers.
std::string pageUrl(ChildProcess& daemon) {
  static const std::regex line(R"(UI: Local control panel available at (http://127\.0\.0\.1:\d+)\n)");
  std::string url;
  waitUntil([&] {
    std::smatch found;
    std::string output = daemon.output();
    if (std::regex_search(output, found, line)) url = found[1];
    return !url.empty() || !daemon.running();
  }, 60s, 20ms);
  if (url.empty() || !waitUntil([&] { return httpRequest("GET", url + "/api/state").status == 200; }, 20s, 20ms)) {
    return {};
  }
  return url;
}

// Another player: a client token of its own at the same relay.
class OtherPlayers {
 public:
  explicit OtherPlayers(const RelayProcess& relay) : relay_(relay) {}

  std::string host() {
    auto& peer = next();
    json::Value response = peer.response("create", {{"mod_id", "other_players_mod"}, {"resume_only", false}});
    const std::string code = response.value("session_code", "");
    if (code.empty()) return "error " + response.value("error", json::dump(response));
    host_ = &peer;
    hostedCode_ = code;
    return "code " + code;
  }

  std::string members() {
    if (!host_) return "error no session hosted yet";
    json::Value response = host_->response("heartbeat", {{"session_code", hostedCode_}});
    if (!response.contains("member_count")) return "error " + response.value("error", json::dump(response));
    return "members " + json::dump(response["member_count"]);
  }

  std::string join(const std::string& code) {
    std::string error = next().error("join", code);
    return error.empty() ? "joined" : "error " + error;
  }

 private:
  SessionPeer& next() {
    peers_.push_back(std::make_unique<SessionPeer>(relay_, "other-player-" + std::to_string(peers_.size() + 1)));
    return *peers_.back();
  }

  const RelayProcess& relay_;
  std::vector<std::unique_ptr<SessionPeer>> peers_;
  SessionPeer* host_ = nullptr;
  std::string hostedCode_;
};

bool isDaemonFile(const std::string& name) {
  return !name.empty() && name.find('/') == std::string::npos && name != "." && name != "..";
}

}  // namespace

int main() {
  answers = ::fdopen(::dup(STDOUT_FILENO), "w");
  ::dup2(STDERR_FILENO, STDOUT_FILENO);

  TempDir root;
  TempDir bin;
  // The browser the daemon opens at start is the tests' own: its launcher does nothing.
  writeText(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
  ::chmod((bin / "xdg-open").c_str(), 0755);
  FakeInstall install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods);
  // Polls held briefly, so the daemon's shutdown does not wait on one; sessions kept
  // for the whole run.
  RelayProcess relay({"--hold-seconds", "1", "--session-expiry-seconds", "600"});
  if (relay.port() == 0) {
    std::cerr << "corvane-relay did not start: " << relay.process().output() << std::endl;
    return 1;
  }
  DaemonInstall daemon;
  daemon.setRelayUrl(relay.baseUrl());
  auto process = daemon.start(install.home, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  const std::string url = pageUrl(*process);
  if (url.empty()) {
    std::cerr << "the daemon's page did not come up:\n" << process->output() << std::endl;
    return 1;
  }
  answer("url " + url);

  OtherPlayers others(relay);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line == "host") {
      answer(others.host());
    } else if (line == "members") {
      answer(others.members());
    } else if (line.rfind("join ", 0) == 0) {
      answer(others.join(line.substr(5)));
    } else if (line == "running") {
      answer(exitText(*process, 0ms));
    } else if (line == "wait-exit") {
      answer(exitText(*process, 60s));
    } else if (line.rfind("file ", 0) == 0 && isDaemonFile(line.substr(5))) {
      answer("file " + json::dump(json::Value(readText(daemon.dir() + "/" + line.substr(5)))));
    } else {
      answer("unknown");
    }
  }
  if (process->running()) process->signal(SIGTERM);
  // What went wrong goes with the test's output.
  if (process->waitExit(20s) != 0) std::cerr << "the daemon did not stop cleanly:\n" << process->output() << std::endl;
  return 0;
}
