// The real daemon's control page: its address in the log and in "corvane_ui_url.txt",
// the browser launcher started with it, the tray skipped without a display, another
// port when 38473 is taken, "/api/shutdown" ending the process in order, and requests
// framed to crash it or to slip a hidden one past it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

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
  // This listener holds 38473 for the whole test, so the daemon must move. Another
  // test's daemon may hold it for a while first (and then let it go): wait for it.
  UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(38473);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // As the daemon's own listener does: a port left in TIME_WAIT by an earlier daemon
  // may be taken again.
  const int reuse = 1;
  ::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  ASSERT_TRUE(waitUntil([&] { return ::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0; },
                        120s, 100ms));
  ASSERT_EQ(::listen(holder.get(), 1), 0);

  auto process = startDaemon();
  const std::string url = pageUrl(*process);
  ASSERT_FALSE(url.empty()) << process->output();
  EXPECT_NE(url, "http://127.0.0.1:38473");
  EXPECT_EQ(readText(daemon.dir() + "/corvane_ui_url.txt"), url + "\n");
  EXPECT_EQ(httpRequest("GET", url + "/api/state").status, 200);
  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(20s), 0) << process->output();
}

// Sends `request` on a connection of its own and reads until the daemon closes it.
std::string exchangeRaw(unsigned port, const std::string& request) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  // Only against a daemon that never closes: the test then fails instead of hanging.
  const timeval limit{60, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the daemon may refuse and close before it has read it all
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string answer;
  char buffer[4096];
  for (ssize_t n; (n = ::recv(fd.get(), buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, static_cast<size_t>(n));
  return answer;
}

// The real daemon, not only its server class: one request must not end it, and no
// request hidden in a refused one's body may run.
TEST_F(ControlPanelTest, OneRequestCannotEndTheDaemonOrSlipAHiddenOnePastIt) {
  auto process = startDaemon();
  const std::string url = pageUrl(*process);
  ASSERT_FALSE(url.empty()) << process->output();
  const unsigned port = static_cast<unsigned>(std::stoul(url.substr(url.rfind(':') + 1)));
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  const std::string hiddenMute = "POST /api/audio/mute HTTP/1.1\r\n" + host + "Content-Length: 0\r\n\r\n";
  struct Case {
    const char* name;
    std::string request;
  } cases[] = {
      {"a trailer field of 65 534 bytes",
       "POST /api/audio/mute HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-Pad: " +
           std::string(65534, 'a') + "\r\n\r\n"},
      {"identity coding hiding a mute", "POST /api/state HTTP/1.1\r\n" + host + "Transfer-Encoding: identity\r\n\r\n" + hiddenMute},
      {"chunked then identity hiding a mute",
       "POST /api/state HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked, identity\r\n\r\n" + hiddenMute},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = exchangeRaw(port, c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 4", 0), 0u) << answer.substr(0, 200);
    EXPECT_EQ(answer.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << answer.substr(0, 400);
    ASSERT_TRUE(process->running()) << process->output();
    UiReply state = httpRequest("GET", url + "/api/state");
    EXPECT_EQ(state.status, 200);
    EXPECT_TRUE(contains(state.body, "\"audio_muted\":false")) << state.body;
  }
  process->signal(SIGTERM);
  EXPECT_EQ(process->waitExit(20s), 0) << process->output();
}

}  // namespace
}  // namespace corvane::testing
