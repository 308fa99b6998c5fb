// The real daemon's control page: its address in the log and in "corvane_ui_url.txt",
// the browser launcher started with it, the tray skipped without a display, another
// port when 38473 is taken, and "/api/shutdown" ending the process in order.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <chrono>
#include <regex>
#include <string>

#include "common/unique_fd.h"
#include "daemon_install.h"
#include "fake_install.h"
#include "relay_process.h"
#include "temp_dir.h"
#include "ui_http.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class ControlPanelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install = makeFakeInstall(root.path(), FakeLayout::ThreeLocalMods);
    daemon.setRelayUrl(relay.baseUrl());
    // The browser launcher records the address; the daemon's uid must be able to write.
    ::chmod(launched.path().c_str(), 0777);
    writeText(bin / "xdg-open", "#!/bin/sh\necho \"$@\" > " + (launched / "url") + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
  }

  std::unique_ptr<ChildProcess> startDaemon() {
    return daemon.start(install.home, {{"PATH", bin.path() + ":/usr/bin:/bin"}});
  }

  // The page's address from the log line, once the server listens.
  static std::string pageUrl(ChildProcess& process) {
    std::smatch found;
    const std::regex line(R"(UI: Local control panel available at (http://127\.0\.0\.1:\d+)\n)");
    std::string output;
    if (!waitUntil([&] {
          output = process.output();
          return std::regex_search(output, found, line);
        }, 30s)) {
      return {};
    }
    return found[1];
  }

  TempDir root;
  TempDir bin;
  TempDir launched;
  FakeInstall install;
  RelayProcess relay{{"--hold-seconds", "1"}};
  DaemonInstall daemon;
};

TEST_F(ControlPanelTest, PublishesItsAddressOpensItAndQuitsOnRequest) {
  auto process = startDaemon();
  const std::string url = pageUrl(*process);
  ASSERT_FALSE(url.empty()) << process->output();
  EXPECT_EQ(readText(daemon.dir() + "/corvane_ui_url.txt"), url + "\n");
  ASSERT_TRUE(waitUntil([&] { return !readText(launched / "url").empty(); }, 20s)) << process->output();
  EXPECT_EQ(readText(launched / "url"), url + "\n");
  EXPECT_TRUE(waitUntil([&] {
    return contains(process->output(), "Tray: GTK display is not available. Skipping Linux tray.\n");
  }, 20s)) << process->output();

  UiReply state = httpRequest("GET", url + "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(state.contentType, "application/json");
  EXPECT_EQ(state.body.rfind("{\"mode\":", 0), 0u) << state.body;
  EXPECT_EQ(httpRequest("GET", url + "/").status, 200);
  // Another page may not quit it.
  EXPECT_EQ(httpRequest("POST", url + "/api/shutdown", "", {"Origin: http://evil.example"}).status, 403);
  ASSERT_TRUE(process->running());

  UiReply quit = httpRequest("POST", url + "/api/shutdown");
  EXPECT_EQ(quit.status, 200);
  EXPECT_EQ(quit.body, "{\"ok\":true}\n");
  ASSERT_EQ(process->waitExit(20s), 0) << process->output();
  const std::string log = daemon.log();
  EXPECT_LT(log.find("UI: Local control panel available at " + url), log.find("Received exit signal. Shutting down..."));
  EXPECT_TRUE(contains(log, "Thanks for using Corvane\n")) << log;
}

TEST_F(ControlPanelTest, TakesAnotherPortWhenTheUsualOneIsBusy) {
  // Whoever holds 38473 (this listener, or another program), the daemon must move.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(38473);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As the daemon's own listener does: a port left in TIME_WAIT by an earlier daemon
  // may be taken again.
  const int reuse = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) ::listen(holder.get(), 1);

  auto process = startDaemon();
  const std::string url = pageUrl(*process);
  ASSERT_FALSE(url.empty()) << process->output();
  EXPECT_NE(url, "http://127.0.0.1:38473");
  EXPECT_EQ(readText(daemon.dir() + "/corvane_ui_url.txt"), url + "\n");
  EXPECT_EQ(httpRequest("GET", url + "/api/state").status, 200);
  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(20s), 0) << process->output();
}

}  // namespace
}  // namespace corvane::testing
