// The control page's server over real HTTP on 127.0.0.1, with a fake backend: every
// route's answers, the refusal of requests that do not come from the page, the bounds.
#include "ui/ui_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"
#include "common/unique_fd.h"
#include "fake_ui_backend.h"
#include "ui/embedded_page.h"
#include "ui_http.h"
#include "wait.h"

namespace corvane::testing {
namespace {

// Content types are compared as exact strings, charset included.
constexpr const char* kPlainText = "text/plain; charset=utf-8";
constexpr const char* kJson = "application/json";

// Each test gets a fresh server on port 0, a port the system picks. `fake` is declared before
// `server`, so the server is destroyed first while the backend it uses still exists.
class UiServerTest : public ::testing::Test {
 protected:
  // Tests that need other limits or another page reset `server` first and then call this again.
  void startServer(ui::UiServerLimits limits = {}, std::string_view page = ui::embeddedIndexHtml()) {
    auto started = ui::UiServer::start(fake.backend(), 0, page, limits);
    ASSERT_TRUE(started) << started.error().message;
    server = std::move(*started);
  }
  void SetUp() override { startServer(); }

  std::string url(const std::string& path) const { return server->url() + path; }
  std::string port() const { return std::to_string(server->port()); }
  UiReply call(const std::string& method, const std::string& path, const std::string& body = {},
               const std::vector<std::string>& headers = {}) {
    return httpRequest(method, url(path), body, headers);
  }

  FakeUiBackend fake;
  std::unique_ptr<ui::UiServer> server;
};

// A raw connection for what curl will not send.
UniqueFd connectTo(uint16_t port) {
  // EXPECT rather than ASSERT lets the helper return even when connect fails; the later reads then
  // simply come back empty.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  return fd;
}

void sendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // MSG_NOSIGNAL makes a server that already closed the socket produce an error return instead
    // of SIGPIPE. The loop stops there, which is what happens with oversized requests.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
}

// Everything the server sends until it closes the connection.
std::string readToEnd(int fd) {
  // The 20 s receive limit ends the read when the server never closes, returning what arrived so
  // far.
  timeval limit{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string text;
  char chunk[4096];
  while (true) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  return text;
}

struct RouteCase {
  const char* name;
  const char* method;
  const char* path;
  const char* body;
  long status;
  const char* contentType;
  const char* exactBody;  ///< nullptr: not compared
};

TEST_F(UiServerTest, EveryRouteAnswersItsMethodsBodiesAndStatusCodes) {
  const RouteCase cases[] = {
      {"page at root", "GET", "/", "", 200, "text/html; charset=utf-8", nullptr},
      {"page at any other path", "GET", "/some/where?x=1", "", 200, "text/html; charset=utf-8", nullptr},
      {"page at an unknown api path", "GET", "/api/unknown", "", 200, "text/html; charset=utf-8", nullptr},
      {"POST root", "POST", "/", "", 405, kPlainText, "Method not allowed\n"},
      {"DELETE other path", "DELETE", "/x", "", 405, kPlainText, "Method not allowed\n"},
      {"HEAD state", "HEAD", "/api/state", "", 405, kPlainText, ""},
      {"POST state", "POST", "/api/state", "", 405, kPlainText, "Method not allowed\n"},
      {"lower-case get", "get", "/api/state", "", 405, kPlainText, "Method not allowed\n"},
      {"GET mode", "GET", "/api/mode", "", 405, kPlainText, "Method not allowed\n"},
      {"GET mute", "GET", "/api/audio/mute", "", 405, kPlainText, "Method not allowed\n"},
      {"GET resync", "GET", "/api/audio/resync", "", 405, kPlainText, "Method not allowed\n"},
      {"GET shutdown", "GET", "/api/shutdown", "", 405, kPlainText, "Method not allowed\n"},
      {"PUT mode", "PUT", "/api/mode", R"({"mode":"host"})", 405, kPlainText, "Method not allowed\n"},
      {"mode empty body", "POST", "/api/mode", "", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"mode not json", "POST", "/api/mode", "mode=host", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"mode unclosed", "POST", "/api/mode", R"({"mode":"host")", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"mode array", "POST", "/api/mode", R"(["host"])", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"mode wrong type", "POST", "/api/mode", R"({"mode":5})", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"join code wrong type", "POST", "/api/mode", R"({"mode":"client","join_code":12})", 400, kJson,
       "{\"error\":\"Invalid request body\"}\n"},
      {"mode unknown", "POST", "/api/mode", R"({"mode":"guest"})", 400, kJson,
       "{\"error\":\"mode must be 'host' or 'client'\"}\n"},
      {"mode missing", "POST", "/api/mode", R"({"join_code":"ABCDE-FGHIJ"})", 400, kJson,
       "{\"error\":\"mode must be 'host' or 'client'\"}\n"},
      {"mode null body", "POST", "/api/mode", "null", 400, kJson, "{\"error\":\"Invalid request body\"}\n"},
      {"mode null body with blanks", "POST", "/api/mode", " null \n", 400, kJson,
       "{\"error\":\"Invalid request body\"}\n"},
      {"bad code", "POST", "/api/mode", R"({"mode":"client","join_code":"ABCDE-1234"})", 400, kJson,
       "{\"error\":\"a valid session code is required\"}\n"},
      {"no code", "POST", "/api/mode", R"({"mode":"client"})", 400, kJson,
       "{\"error\":\"a valid session code is required\"}\n"},
      {"host in other case with blanks", "POST", "/api/mode", R"({"Mode":"  HOST "})", 200, kJson, nullptr},
      {"client with a spaced lower-case code, trailing text ignored", "POST", "/api/mode",
       R"( {"MODE":"Client","JOIN_CODE":"abcde 12345","other":[1,{"}":"]"}]} trailing)", 200, kJson, nullptr},
      {"state", "GET", "/api/state", "", 200, kJson, nullptr},
      {"state with a query", "GET", "/api/state?t=1", "", 200, kJson, nullptr},
  };
  // Every case uses the same server and fake, so the backend call log checked after the loop
  // collects the calls of all cases.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // HEAD is sent with no body wanted, which is why the 405 case for it expects an empty body
    // while its content type is still checked.
    UiReply reply = call(c.method, c.path, c.body);
    ASSERT_EQ(reply.curlCode, 0);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.contentType, c.contentType);
    if (c.exactBody) {
      EXPECT_EQ(reply.body, c.exactBody);
    }
    // Every plain-text answer must carry nosniff.
    if (std::string(c.contentType) == kPlainText) {
      EXPECT_TRUE(reply.hasHeader("X-Content-Type-Options: nosniff"));
    }
    // Every successful JSON answer is the snapshot as it stands after the request, followed by a
    // newline.
    if (c.status == 200 && std::string(c.contentType) == kJson) {
      EXPECT_EQ(reply.body, fake.snapshotJson() + "\n");
    }
    // Every other success is the embedded page, unknown /api paths included.
    if (c.status == 200 && std::string(c.contentType) != kJson) {
      EXPECT_EQ(reply.body, ui::embeddedIndexHtml());
    }
  }
  // Only the two valid mode requests and the refused codes reached the backend.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"client ABCDE-1234", "client ", "host", "client abcde 12345"}));
  // The fake's stored code comes from the last accepted request, "abcde 12345", in upper case with
  // a dash.
  EXPECT_EQ(fake.state().configuredJoinCode, "ABCDE-12345");
}

TEST_F(UiServerTest, StateKeepsTheSnapshotKeysInThePageOrder) {
  // Fields left unset keep the fake's defaults: track counts 0, the /fake paths and two mod names.
  fake.update([](FakeUiState& s) {
    s.mode = "host";
    s.hostSessionCode = "ABCDE-FGHIJ";
    s.hostConnectedClients = 3;
    s.lastError = "a <b> & c";
  });
  UiReply reply = call("GET", "/api/state");
  EXPECT_EQ(reply.body,
            "{\"mode\":\"host\",\"host_session_code\":\"ABCDE-FGHIJ\",\"host_track_count\":0,"
            "\"host_connected_clients\":3,\"joined_track_count\":0,\"audio_muted\":false,"
            "\"last_error\":\"a \\u003cb\\u003e \\u0026 c\",\"config_path\":\"/fake/audio_sync_config.json\","
            "\"status_path\":\"/fake/audio_sync_status.json\",\"installed_mods\":[\"Alpha Mod\","
            "\"Beta \\u003cMod\\u003e\"]}\n");
}

TEST_F(UiServerTest, ModeErrorsFromTheBackendAreEscapedJson) {
  fake.update([](FakeUiState& s) { s.resyncError = "stream <1> & more"; });
  // A backend error becomes a 400 with the message as an escaped JSON "error" field.
  UiReply reply = call("POST", "/api/audio/resync");
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, "{\"error\":\"stream \\u003c1\\u003e \\u0026 more\"}\n");
  fake.update([](FakeUiState& s) { s.resyncError.clear(); });
  reply = call("POST", "/api/audio/resync");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, fake.snapshotJson() + "\n");
}

TEST_F(UiServerTest, MuteTogglesWithoutABodyAndSetsWithOne) {
  const struct {
    const char* body;
    bool mutedAfter;
  } steps[] = {{"", true},  {"", false}, {R"({"muted":true})", true}, {R"({"Muted":true})", true},
               {"garbage", false}, {R"({"muted":"no"})", true}, {R"({"muted":null})", false},
               {R"({"muted":false} {"muted":true})", false}};
  // The state carries over from step to step. Traced: "" flips false to true, then back to false.
  // {"muted":true} sets true and "Muted" matches regardless of case. "garbage" flips true to
  // false, "no" flips false to true and null flips true to false. The last pair stays false, so
  // only the first object counts.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    UiReply reply = call("POST", "/api/audio/mute", step.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.contentType, kJson);
    EXPECT_EQ(fake.state().audioMuted, step.mutedAfter);
    auto snapshot = json::parse(reply.body);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ((*snapshot)["audio_muted"], step.mutedAfter);
  }
}

TEST_F(UiServerTest, ShutdownAnswersFirstThenAsksTheProcessToQuit) {
  UiReply reply = call("POST", "/api/shutdown");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.contentType, kJson);
  EXPECT_EQ(reply.body, "{\"ok\":true}\n");
  // The shutdown is asked for after the answer is sent, so the count is polled instead of read at
  // once.
  EXPECT_TRUE(waitUntil([&] { return fake.shutdownRequests() == 1; }));
}

TEST_F(UiServerTest, RequestsForAnotherHostAreRefused) {
  const std::string p = port();
  const struct {
    const char* method;
    const char* path;
    std::string host;
    long status;
  } cases[] = {
      {"GET", "/api/state", "evil.example:" + p, 403},     // a rebinding name for this address
      {"GET", "/", "evil.example:" + p, 403},
      {"POST", "/api/shutdown", "evil.example:" + p, 403},
      {"POST", "/api/mode", "127.0.0.1.evil.example:" + p, 403},
      {"GET", "/api/state", "127.0.0.1:1", 403},           // another port
      {"GET", "/api/state", "127.0.0.1", 403},             // no port
      {"GET", "/api/state", "localhost.:" + p, 403},
      {"GET", "/api/state", "127.0.0.1:" + p, 200},
      {"GET", "/api/state", "localhost:" + p, 200},
      {"GET", "/api/state", "LocalHost:" + p, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    // curl replaces its own Host line with the one given here.
    UiReply reply = call(c.method, c.path, "", {"Host: " + c.host});
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Forbidden host\n");
      EXPECT_EQ(reply.contentType, kPlainText);
    }
  }
  // No refused request may reach the backend.
  EXPECT_EQ(fake.shutdownRequests(), 0);
  EXPECT_TRUE(fake.calls().empty());

  // Without a Host header at all (HTTP/1.0 allows it) the request is refused too.
  UniqueFd raw = connectTo(server->port());
  sendAll(raw.get(), "GET /api/state HTTP/1.0\r\n\r\n");
  EXPECT_EQ(readToEnd(raw.get()).substr(0, 12), "HTTP/1.0 403");
}

TEST_F(UiServerTest, PostsFromAnotherOriginAreRefusedAndThoseWithoutOneServed) {
  const std::string p = port();
  const struct {
    const char* path;
    std::vector<std::string> headers;
    long status;
  } cases[] = {
      {"/api/shutdown", {"Origin: http://evil.example"}, 403},
      {"/api/shutdown", {"Origin: http://127.0.0.1:1"}, 403},
      {"/api/shutdown", {"Origin: https://127.0.0.1:" + p}, 403},
      {"/api/shutdown", {"Origin: null"}, 403},
      {"/api/shutdown", {"Origin;"}, 403},  // present but empty
      {"/api/mode", {"Origin: http://evil.example:" + p}, 403},
      {"/api/audio/mute", {"Origin: http://127.0.0.1:" + p + ".evil.example"}, 403},
      {"/api/audio/resync", {"Origin: http://localhost:" + p + "/"}, 403},
      {"/", {"Origin: http://evil.example"}, 403},
      {"/api/audio/mute", {"Origin: http://127.0.0.1:" + p}, 200},
      {"/api/audio/mute", {"Origin: http://localhost:" + p, "Host: localhost:" + p}, 200},
      {"/api/audio/mute", {}, 200},  // command-line clients and the tray send no Origin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + (c.headers.empty() ? std::string() : " " + c.headers[0]));
    UiReply reply = call("POST", c.path, "", c.headers);
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 403) {
      EXPECT_EQ(reply.body, "Forbidden origin\n");
    }
  }
  EXPECT_EQ(fake.shutdownRequests(), 0);
  // Each of the three accepted mutes had no body, so each one is a toggle.
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{"toggle", "toggle", "toggle"}));
  // A read from another origin is not refused here: the browser withholds the answer
  // from the foreign page, and the Host check stops a rebinding name.
  EXPECT_EQ(call("GET", "/api/state", "", {"Origin: http://evil.example"}).status, 200);
}

TEST_F(UiServerTest, EmptyPageAnswersUiFailedToLoad) {
  server.reset();
  // An empty page is accepted at start and only fails when the page is requested.
  startServer({}, std::string_view{});
  UiReply reply = call("GET", "/");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, "UI failed to load\n");
  EXPECT_EQ(reply.contentType, kPlainText);
}

TEST_F(UiServerTest, OversizedBodiesAndHeadersAreRefused) {
  // One byte over 64 KiB gives a 413.
  UiReply body = call("POST", "/api/mode", std::string(64 * 1024 + 1, ' '));
  EXPECT_EQ(body.status, 413);
  UiReply header = call("GET", "/api/state", "", {"X-Filler: " + std::string(17000, 'x')});
  EXPECT_EQ(header.status, 431);
  UniqueFd raw = connectTo(server->port());
  // The request line is malformed, so curl cannot send it; over a raw socket it gets a 400.
  sendAll(raw.get(), "NOT HTTP\r\n\r\n");
  EXPECT_EQ(readToEnd(raw.get()).substr(0, 12), "HTTP/1.1 400");
  EXPECT_TRUE(fake.calls().empty());
}

// Chunk sizes are written in hex: the 14-byte mute body gives "e".
std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// Each case runs on its own connection, closed by the server. The answer must hold exactly one
// response, and the mute state shows whether a hidden second request ran.
TEST_F(UiServerTest, OneRequestCannotEndTheServerOrSlipAnotherPastIt) {
  const std::string host = "Host: 127.0.0.1:" + port() + "\r\n";
  const std::string body = R"({"muted":true})";
  // A chunked mute with `trailer` (whole field lines) after the last chunk.
  auto chunkedMute = [&](const std::string& coding, const std::string& trailer) {
    // Layout: the size line, the data, the last chunk "0", then the trailer fields and the blank
    // line that ends the message.
    return "POST /api/audio/mute HTTP/1.1\r\n" + host + "Connection: close\r\nTransfer-Encoding: " + coding +
           "\r\n\r\n" + hex(body.size()) + "\r\n" + body + "\r\n0\r\n" + trailer + "\r\n";
  };
  // A request that changes nothing, whose body as Beast frames a coding it does not
  // know is empty: the mute hidden in it would run as the next request.
  const std::string hiddenMute = "POST /api/audio/mute HTTP/1.1\r\n" + host + "Connection: close\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body;
  // The outer POST to /api/state changes nothing, so a mute can only come from hiddenMute being
  // read as a second request.
  auto smuggling = [&](const std::string& framing) {
    return "POST /api/state HTTP/1.1\r\n" + host + framing + "\r\n" + hiddenMute;
  };
  std::string pad;
  // Forty lines of about 1 KB each: every line is small, but together they pass the limit that
  // rejects 17000 bytes of header.
  for (int i = 0; i < 40; ++i) pad += "X-Pad-" + std::to_string(i) + ": " + std::string(1000, 'p') + "\r\n";
  const struct {
    const char* name;
    std::string request;
    const char* statusLine;
    bool muted;  ///< the mute took effect
  } cases[] = {
      {"small trailer", chunkedMute("chunked", "X-Checksum: 1\r\n"), "HTTP/1.1 200", true},
      {"chunked in capitals", chunkedMute("Chunked", ""), "HTTP/1.1 200", true},
      {"trailer value of 64 KiB", chunkedMute("chunked", "X-Pad: " + std::string(65534, 'p') + "\r\n"),
       "HTTP/1.1 431", false},
      {"small trailer fields past the header limit", chunkedMute("chunked", pad), "HTTP/1.1 431", false},
      {"identity", smuggling("Transfer-Encoding: identity\r\n"), "HTTP/1.1 400", false},
      {"gzip", smuggling("Transfer-Encoding: gzip\r\n"), "HTTP/1.1 400", false},
      {"chunked then identity", smuggling("Transfer-Encoding: chunked, identity\r\n"), "HTTP/1.1 400", false},
      {"identity with a length", smuggling("Transfer-Encoding: identity\r\nContent-Length: 0\r\n"), "HTTP/1.1 400",
       false},
      {"two hosts", "POST /api/audio/mute HTTP/1.1\r\n" + host + "Host: evil.example\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400", false},
      {"two origins", "POST /api/audio/mute HTTP/1.1\r\n" + host + "Origin: http://127.0.0.1:" + port() +
                          "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 400", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset before every case, so that `muted` shows only this case's effect.
    fake.update([](FakeUiState& s) { s.audioMuted = false; });
    UniqueFd raw = connectTo(server->port());
    sendAll(raw.get(), c.request);
    std::string answer = readToEnd(raw.get());  // ends: the server closed it
    EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
    // A second status line anywhere after the first would mean a smuggled request was answered.
    EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << answer;
    EXPECT_EQ(fake.state().audioMuted, c.muted);
    // No case may stop the server from serving.
    EXPECT_EQ(call("GET", "/api/state").status, 200);  // the server serves on
  }
}

TEST_F(UiServerTest, ARequestThatStallsIsDropped) {
  server.reset();
  ui::UiServerLimits limits;
  // 200 ms limits let the test watch both drops quickly.
  limits.requestTimeout = std::chrono::milliseconds(200);
  limits.idleTimeout = std::chrono::milliseconds(200);
  startServer(limits);
  UniqueFd stalled = connectTo(server->port());
  sendAll(stalled.get(), "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n");
  // The header block never ends, so the request limit drops it.
  EXPECT_EQ(readToEnd(stalled.get()), "");  // closed without an answer
  UniqueFd silent = connectTo(server->port());
  // Sends nothing at all, so the idle limit drops it.
  EXPECT_EQ(readToEnd(silent.get()), "");
  EXPECT_EQ(call("GET", "/api/state").status, 200);
}

TEST_F(UiServerTest, AtTheConnectionCapTheLongestIdleGivesWayAndBusyOnesAreKept) {
  server.reset();
  ui::UiServerLimits limits;
  // A cap of two lets two kept-alive connections fill the server.
  limits.maxConnections = 2;
  startServer(limits);
  const std::string request = "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + port() + "\r\n\r\n";
  // Two kept-alive connections, answered and now waiting for their next request.
  UniqueFd first = connectTo(server->port());
  sendAll(first.get(), request);
  char byte;
  // One answered byte shows the server finished that request, so the connection now waits for its
  // next request.
  ASSERT_EQ(::recv(first.get(), &byte, 1, 0), 1);
  UniqueFd second = connectTo(server->port());
  sendAll(second.get(), request);
  ASSERT_EQ(::recv(second.get(), &byte, 1, 0), 1);
  // A new one is served: the connection idle the longest was closed for it (once both
  // are back to waiting; until then the newcomer is turned away).
  EXPECT_TRUE(waitUntil([&] { return call("GET", "/api/state").status == 200; }));
  // The first connection was idle longest, so it was the one closed: its read gets the rest of its
  // answer, then the end.
  std::string rest = readToEnd(first.get());  // the rest of its answer, then the end
  EXPECT_NE(rest.find("installed_mods"), std::string::npos);

  // Two connections in the middle of a request are never closed for a newcomer.
  std::vector<UniqueFd> busy;
  UiReply turnedAway;
  // Both connections are opened anew on each poll until the newcomer gets a 503.
  ASSERT_TRUE(waitUntil([&] {
    // Until the server has read a connection's first bytes it counts as waiting and
    // may give way; then both are opened anew.
    busy.clear();
    for (int i = 0; i < 2; ++i) {
      busy.push_back(connectTo(server->port()));
      sendAll(busy.back().get(), "GET /api/state HTTP/1.1\r\n");
    }
    turnedAway = call("GET", "/api/state");
    return turnedAway.status == 503;
  }));
  EXPECT_EQ(turnedAway.body, "Too many connections\n");
  // Finishing busy[0]'s request shows it was kept open and is still served.
  sendAll(busy[0].get(), "Host: 127.0.0.1:" + port() + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(readToEnd(busy[0].get()).substr(0, 12), "HTTP/1.1 200");
}

TEST_F(UiServerTest, ARefusedRequestsConnectionIsClosed) {
  UniqueFd raw = connectTo(server->port());
  sendAll(raw.get(), "POST /api/shutdown HTTP/1.1\r\nHost: 127.0.0.1:" + port() +
                         "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n");
  // The read can only end because the server closed the connection after its 403.
  std::string answer = readToEnd(raw.get());  // ends: the server closed it
  EXPECT_EQ(answer.substr(0, 12), "HTTP/1.1 403");
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
}

TEST_F(UiServerTest, TheSecondServerTakesAnotherPortWhenThePreferredOneIsTaken) {
  // The preferred port is the first server's, so it is busy and the second server has to take
  // another.
  auto second = ui::UiServer::start(fake.backend(), server->port(), ui::embeddedIndexHtml());
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE((*second)->port(), server->port());
  EXPECT_EQ(httpRequest("GET", (*second)->url() + "/api/state").status, 200);
}

TEST_F(UiServerTest, AStateRequestIsAnsweredWhileAJoinIsUnderWay) {
  // While held, the backend's join waits; its call is recorded before that wait.
  fake.hold(true);
  std::thread join([&] { call("POST", "/api/mode", R"({"mode":"client","join_code":"ABCDE-FGHIJ"})"); });
  // The join is in the backend once its call is logged.
  ASSERT_TRUE(waitUntil([&] { return !fake.calls().empty(); }));
  // The state is answered even though the join has not finished, so a slow backend call does not
  // block other requests.
  UiReply state = call("GET", "/api/state");
  EXPECT_EQ(state.status, 200);
  EXPECT_EQ(fake.state().joinedSessionCode, "");  // answered while the join still waits
  fake.hold(false);
  // Released above, so the thread's request can complete before it is joined.
  join.join();
  EXPECT_EQ(fake.state().joinedSessionCode, "ABCDE-FGHIJ");
}

}  // namespace
}  // namespace corvane::testing
