// The relay client's requests as a server sees them, its failure logging, the HTTP
// client's time-out told apart from other failures, its cap on answers and its refusal
// of redirects, and the relay URL setting.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "common/run_flag.h"
#include "lib/curl/http_client.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/relay_client.h"
#include "mailbox/relay_settings.h"
#include "relay_client_test_support.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::fieldOf;
using testing::httpResponse;
using testing::LogCapture;
using testing::RecordingServer;
using testing::RelayObserver;
using testing::LoopbackRelay;
using testing::TempDir;
using testing::writeText;

// A loopback port nothing listens on: bound, never listening.
class RefusingPort {
 public:
  // Binds a loopback TCP socket to port 0, which the value-initialised address leaves as zero, so
  // the kernel picks a free port. listen is never called, so a connection to it is refused rather
  // than left hanging. The descriptor stays open for the object's lifetime so that no other
  // listener can take the port mid-test.
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // getsockname reads back the port the kernel chose, since the bind asked for none in
    // particular.
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  }
  // Closing frees the port, after which the URL may reach some other listener; keep the object
  // alive while the URL is in use.
  ~RefusingPort() { ::close(fd_); }
  const std::string& url() const { return url_; }

 private:
  int fd_;
  std::string url_;
};

// A hostile server on loopback: answers every request with `head`, then body bytes
// without end (chunks of a chunked body, or raw bytes after a stated length) until the
// client goes away; counts what it managed to send. Flooding, it sends 64 KiB blocks as
// fast as the client takes them; paced, one byte per `pace`, so that no machine however
// fast reaches a cap before a time limit.
class EndlessServer {
 public:
  // Binds like RefusingPort but listens with a backlog of 8. A zero pace means flooding; any
  // positive pace trickles one byte per pause.
  EndlessServer(std::string head, bool chunked, std::chrono::milliseconds pace = std::chrono::milliseconds(0))
      : head_(std::move(head)), chunked_(chunked), pace_(pace) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    // The thread starts last because serve reads listener_; starting it before bind and listen
    // would let it poll a descriptor that is not ready.
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is set while holding the mutex that waitOrStop waits on, so a paced wait cannot check
  // the predicate, miss the notify and sleep out its pause. The join comes before closing the
  // listener so serve never polls a closed descriptor.
  ~EndlessServer() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    stopped_.notify_all();
    thread_.join();
    ::close(listener_);
  }
  const std::string& url() const { return url_; }
  size_t bytesSent() const { return sent_; }
  size_t requestCount() const { return requests_; }

 private:
  // Handles one connection at a time: reads until the blank line ending the headers (or until the
  // peer closes), counts the request, sends the head, then repeats the piece until a send fails or
  // stop is set. A request body is never read.
  void serve() {
    // One byte per piece when paced, 64 KiB when flooding.
    const std::string block(pace_.count() > 0 ? 1 : 64 * 1024, 'x');
    // A chunked piece is the size in hex, CRLF, the data and CRLF: 65536 bytes give
    // "10000\r\n…\r\n" and one byte gives "1\r\nx\r\n". The terminating zero-size chunk is never
    // sent, so the body never ends.
    const std::string piece = chunked_ ? fmt::format("{:x}\r\n{}\r\n", block.size(), block) : block;
    while (!stop_) {
      pollfd p{listener_, POLLIN, 0};
      // The 20 ms poll time-out lets the loop recheck stop_, so the destructor's join returns
      // within about that long when no client is connected.
      if (::poll(&p, 1, 20) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char chunk[4096];
      // A recv of zero or less (peer closed or error) leaves the loop with whatever arrived; the
      // request is still counted below.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        request.append(chunk, static_cast<size_t>(n));
      }
      ++requests_;
      bool open = sendAll(fd, head_);
      // open turns false when the client stops taking data, which is how a client giving up ends
      // the stream.
      while (open && !stop_) {
        if (pace_.count() > 0) waitOrStop(pace_);
        open = sendAll(fd, piece);
      }
      ::close(fd);
    }
  }
  // Sleeps for the pause unless stop_ turns true first; the predicate also guards against spurious
  // wake-ups.
  void waitOrStop(std::chrono::milliseconds pause) {
    std::unique_lock lock(mutex_);
    stopped_.wait_for(lock, pause, [this] { return stop_.load(); });
  }
  // Sends until all bytes are out, resuming after partial sends with remove_prefix. MSG_NOSIGNAL
  // turns a write to a closed peer into an error return instead of a SIGPIPE that would end the
  // test process. It returns false on a failed send and also once stop_ is set.
  bool sendAll(int fd, std::string_view data) {
    while (!data.empty() && !stop_) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      // Counts bytes the kernel accepted, not bytes the client actually read.
      sent_ += static_cast<size_t>(n);
      data.remove_prefix(static_cast<size_t>(n));
    }
    return !stop_;
  }

  std::string head_;
  bool chunked_;
  std::chrono::milliseconds pace_;
  std::mutex mutex_;
  std::condition_variable stopped_;
  int listener_ = -1;
  std::string url_;
  // These counters and the flag are atomic because the test thread reads them while serve writes
  // them.
  std::atomic<bool> stop_{false};
  std::atomic<size_t> sent_{0};
  std::atomic<size_t> requests_{0};
  std::thread thread_;
};

// Unreserved characters pass through unchanged, a space becomes '+', and every other byte becomes
// %XX in upper-case hex. Multi-byte UTF-8 is encoded byte by byte: é is C3 A9.
TEST(FormUrlEncode, KeepsUnreservedAndEncodesEverythingElse) {
  EXPECT_EQ(formUrlEncode("AZaz09-_.~"), "AZaz09-_.~");
  EXPECT_EQ(formUrlEncode("a b+c&d=e"), "a+b%2Bc%26d%3De");
  EXPECT_EQ(formUrlEncode(R"([{"k":"v/?#%"}])"), "%5B%7B%22k%22%3A%22v%2F%3F%23%25%22%7D%5D");
  EXPECT_EQ(formUrlEncode("\xC3\xA9\n"), "%C3%A9%0A");
}

// serverNowMs comes from the body's server_now_ms whatever the status (the 429 case gives 42). It
// is 0 when the field is absent or the body is not JSON. sent and answered must fall between the
// clock readings taken around probe.
TEST(RelayClientRequests, EveryAnsweredPostIsTimedWithTheRelaysTimeFromItsAnswer) {
  struct Case {
    const char* status;
    const char* body;
    int64_t serverNowMs;
  } cases[] = {
      {"200 OK", R"({"accepted":0,"server_now_ms":1700000000123,"status":"ok"})", 1700000000123},
      {"200 OK", R"({"status":"ok"})", 0},  // an older relay
      {"429 Too Many Requests", R"({"error":"Rate limit exceeded","server_now_ms":42})", 42},
      {"502 Bad Gateway", "<html>proxy</html>", 0},
  };
  for (const auto& c : cases) {
    RecordingServer server(httpResponse(c.status, c.body));
    RunFlag running{false};  // no failure lines
    RelayClient relay(server.url(), "token", running);
    std::vector<SendExchange> seen;
    relay.setExchangeObserver([&](const SendExchange& exchange) { seen.push_back(exchange); });
    const auto before = std::chrono::steady_clock::now();
    relay.probe();
    const auto after = std::chrono::steady_clock::now();
    ASSERT_EQ(seen.size(), 1u) << c.body;
    EXPECT_EQ(seen[0].serverNowMs, c.serverNowMs) << c.body;
    EXPECT_LE(before, seen[0].sent);
    EXPECT_LE(seen[0].sent, seen[0].answered);
    EXPECT_LE(seen[0].answered, after);
    ASSERT_EQ(server.requests().size(), 1u);
    // The probe is the same form post as a send, carrying an empty JSON array.
    EXPECT_EQ(server.requests()[0].body, "json_payload=" + formUrlEncode("[]")) << "the probe is an empty post";
  }
  // No answer, no exchange.
  RefusingPort refusing;
  RunFlag running{false};
  RelayClient relay(refusing.url(), "token", running);
  int seen = 0;
  relay.setExchangeObserver([&](const SendExchange&) { ++seen; });
  EXPECT_FALSE(relay.probe());
  EXPECT_EQ(seen, 0);
}

TEST(RelayClientRequests, SendPostsOneFormFieldWithTheTokenAndNoOtherHeaders) {
  RecordingServer server(httpResponse("200 OK", R"({"status":"ok"})"));
  RunFlag running{true};
  RelayClient relay(server.url(), "token-123", running);

  // Large enough that libcurl would otherwise ask for "100 Continue".
  const std::string payload = R"([{"channel":"chat","text":"hi there & <you>"},")" + std::string(2 << 20, 'x') + "\"]";
  ASSERT_TRUE(relay.sendToServer(payload));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.requestLine, "POST /trailmakers/corvane/send.php HTTP/1.1");
  EXPECT_EQ(request.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(request.header("x-corvane-client"), "token-123");
  EXPECT_FALSE(request.hasHeader("expect"));
  EXPECT_EQ(request.body, "json_payload=" + formUrlEncode(payload));
  // The prefix shows the encoding worked by hand: '"' becomes %22, ',' becomes %2C, spaces become
  // '+', '&' becomes %26 and '<' becomes %3C.
  const std::string start = "json_payload=%5B%7B%22channel%22%3A%22chat%22%2C%22text%22%3A%22hi+there+%26+%3Cyou%3E";
  EXPECT_EQ(request.body.substr(0, start.size()), start);
  // The name is compared case-sensitively as it appears on the wire, so these exact spellings are
  // the only ones accepted.
  for (const auto& line : request.headerLines) {
    std::string name = line.substr(0, line.find(':'));
    EXPECT_TRUE(name == "Host" || name == "Accept" || name == "Content-Type" || name == "Content-Length" ||
                name == "X-Corvane-Client")
        << "unexpected header " << line;
  }
}

// With an empty token, both the post and the poll leave out the identity header entirely rather
// than sending it empty.
TEST(RelayClientRequests, EmptyTokenLeavesTheIdentityHeaderOut) {
  RecordingServer server(httpResponse("200 OK", R"({"events":[]})"));
  RunFlag running{true};
  RelayClient relay(server.url(), "", running);
  ASSERT_TRUE(relay.sendToServer("[]"));
  ASSERT_TRUE(relay.pollEvents(1, 2).hasResponse());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) EXPECT_FALSE(request.hasHeader("x-corvane-client")) << request.requestLine;
}

// The cursor goes in the query string as since (seconds) and since_id. A GET carries no
// content-type.
TEST(RelayClientRequests, PollAsksForEventsAfterTheCursor) {
  RecordingServer server(httpResponse("200 OK", R"({"events":[]})"));
  RunFlag running{true};
  RelayClient relay(server.url(), "tok", running);
  auto result = relay.pollEvents(1700000000, 42);
  ASSERT_TRUE(result.hasResponse());
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].requestLine, "GET /trailmakers/corvane/receive.php?since=1700000000&since_id=42 HTTP/1.1");
  EXPECT_EQ(requests[0].header("x-corvane-client"), "tok");
  EXPECT_FALSE(requests[0].hasHeader("content-type"));
}

struct StatusCase {
  std::string statusLine;
  std::string body;
  std::string contentType;
};

// Every status but 200 fails, including the 2xx 201. Each failure logs exactly two lines: the full
// status line, then the body verbatim, so the empty 201 body gives "details: " followed by a
// newline.
TEST(RelayClientSend, AnythingButStatus200IsAFailureLoggedWithStatusLineAndBody) {
  const StatusCase cases[] = {
      {"500 Internal Server Error", R"({"error":"store full"})", "application/json"},
      {"503 Relay Resting", "come back later", "text/plain"},
      {"502 Bad Gateway", "<html><body><h1>502 Bad Gateway</h1></body></html>", "text/html"},
      {"201 Created", "", "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    RecordingServer server(httpResponse(c.statusLine, c.body, c.contentType));
    RunFlag running{true};
    RelayClient relay(server.url(), "tok", running);
    LogCapture log;
    EXPECT_FALSE(relay.sendToServer("[1]"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 2u) << log.text();
    EXPECT_EQ(lines[0], "Sender: Server returned an error (" + c.statusLine + ").\n");
    EXPECT_EQ(lines[1], "Sender: Server error details: " + c.body + "\n");
  }
}

// The line names the method and the quoted full URL. After the flag is cleared, the same refused
// post fails silently.
TEST(RelayClientSend, NoResponseIsLoggedOnlyWhileRunning) {
  RefusingPort refusing;
  RunFlag running{true};
  RelayClient relay(refusing.url(), "tok", running);
  {
    LogCapture log;
    EXPECT_FALSE(relay.sendToServer("[1]"));
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("Sender: HTTP Error: POST \"" + refusing.url() + "/trailmakers/corvane/send.php\": ", 0),
              0u)
        << lines[0];
  }
  running = false;
  {
    LogCapture log;
    EXPECT_FALSE(relay.sendToServer("[1]"));
    EXPECT_TRUE(log.lines().empty()) << log.text();
  }
}

// Of the RelayTimeouts pair, the first value limits posts. The check accepts either wording of the
// time-out message.
TEST(RelayClientSend, SlowRelayTimesOutWithinTheSendLimit) {
  RecordingServer silent("");  // accepts and never answers: only the send limit ends the post
  RunFlag running{true};
  RelayClient relay(silent.url(), "tok", running, RelayTimeouts{300ms, 300ms});
  LogCapture log;
  EXPECT_FALSE(relay.sendToServer("[1]"));
  EXPECT_TRUE(log.contains("Sender: HTTP Error: ")) << log.text();
  EXPECT_TRUE(log.contains("Timeout was reached") || log.contains("timed out")) << log.text();
}

// timedOut is true only for the client's own time limit; a refused connection is a failure without
// it. Both messages name the method and the quoted URL.
TEST(HttpClientResult, TimeOutIsToldApartFromOtherFailures) {
  HttpClient client(200ms);
  RecordingServer silent("");  // accepts and never answers
  auto timedOut = client.get(silent.url() + "/x");
  ASSERT_FALSE(timedOut.hasResponse());
  EXPECT_TRUE(timedOut.timedOut()) << timedOut.failure().message;

  RefusingPort refusing;
  auto refused = client.get(refusing.url() + "/x");
  ASSERT_FALSE(refused.hasResponse());
  EXPECT_FALSE(refused.timedOut()) << refused.failure().message;
  EXPECT_NE(refused.failure().message.find("GET \"" + refusing.url() + "/x\": "), std::string::npos);
}

// Any status still counts as a response: the code is parsed from the status line, and the body of
// a non-2xx answer is kept.
TEST(HttpClientResult, CarriesStatusLineAndBodyOfAnyStatus) {
  RecordingServer server(httpResponse("418 I'm a teapot", "short and stout", "text/plain"));
  HttpClient client(2s);
  auto result = client.post(server.url() + "/p", {}, "x=1");
  ASSERT_TRUE(result.hasResponse());
  EXPECT_EQ(result.response().statusCode, 418);
  EXPECT_EQ(result.response().statusLine, "418 I'm a teapot");
  EXPECT_EQ(result.response().body, "short and stout");
  EXPECT_FALSE(result.response().bodyError);
}

// A body cut short still counts as a response, holding the 12 bytes that arrived, with bodyError
// set.
TEST(HttpClientResult, BodyCutShortKeepsWhatArrivedAndSaysSo) {
  // Promises 100 bytes, sends 12 and closes.
  RecordingServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"events\":[]");
  HttpClient client(2s);
  auto result = client.get(server.url() + "/r");
  ASSERT_TRUE(result.hasResponse());
  EXPECT_EQ(result.response().body, "{\"events\":[]");
  EXPECT_TRUE(result.response().bodyError);
}

// A body that never ends is cut at the time limit, and what is kept of it never passes
// the cap: neither a chunked stream nor a stated length beyond it grows the process.
// The endless body trickles, so only the clock can end it, on any machine.
TEST(HttpClientLimits, AnEndlessChunkedBodyFailsAtTheTimeLimit) {
  // At 20 ms per one-byte piece, each "1\r\nx\r\n" of 6 bytes, 400 ms allows about 20 pieces,
  // around 120 bytes. That is far below the default 64 MiB cap, so only the time limit can end the
  // request.
  EndlessServer endless("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true, 20ms);
  HttpClient client(400ms);
  auto result = client.get(endless.url() + "/trailmakers/corvane/receive.php");
  ASSERT_FALSE(result.hasResponse()) << "a response of " << result.response().body.size() << " bytes";
  EXPECT_TRUE(result.timedOut()) << result.failure().message;
}

TEST(HttpClientLimits, AnAnswerBeyondTheCapIsAFailedRequest) {
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  };
  const Case cases[] = {
      {"chunked body without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"body until close", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
      {"stated length of 2 GB", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", false},
  };
  // 1 << 20 is 1048576 bytes, the number the failure message must name.
  constexpr size_t cap = 1 << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessServer endless(c.head, c.chunked);
    // A time limit far beyond the test: the cap ends the request, not the clock.
    HttpClient client(60s, cap);
    auto result = client.get(endless.url() + "/r");
    ASSERT_FALSE(result.hasResponse()) << "a response of " << result.response().body.size() << " bytes";
    // Because the cap ended these requests, not the 60 s limit, none of them may report a
    // time-out.
    EXPECT_FALSE(result.timedOut());
    EXPECT_NE(result.failure().message.find("answer larger than 1048576 bytes"), std::string::npos)
        << result.failure().message;
  }
  // The default cap is 64 << 20, that is 64 MiB or 67108864 bytes.
  EXPECT_EQ(HttpClient(1s).maxAnswerBytes(), 64u << 20);
}

// A body of exactly the cap, 1048576 bytes, comes back whole, so reaching the cap does not fail;
// only exceeding it does.
TEST(HttpClientLimits, AnAnswerWithinTheCapIsWhole) {
  const std::string body(1 << 20, 'y');
  RecordingServer server(httpResponse("200 OK", body, "text/plain"));
  HttpClient client(10s, 1 << 20);
  auto result = client.get(server.url() + "/r");
  ASSERT_TRUE(result.hasResponse()) << result.failure().message;
  EXPECT_EQ(result.response().body, body);
}

// A 200 means the relay took the messages, whatever follows it: an answer larger than
// anything the relay sends (stated, or streamed without end) counts as delivered, is
// read no further than the send answer cap, and the outbox posts it exactly once.
TEST(RelayClientSend, A200IsDeliveredWhateverFollowsIt) {
  struct Case {
    const char* name;
    std::string head;
    bool chunked;
  };
  const Case cases[] = {
      {"stated length of 2 GB", "HTTP/1.1 200 OK\r\nContent-Length: 2147483648\r\n\r\n", false},
      {"chunked body without end", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", true},
      {"body until close, without end", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EndlessServer endless(c.head, c.chunked);
    TempDir dir;
    writeText(dir / "outbox.json", R"([{"channel":"chat","text":"once"}])");
    RunFlag running{true};
    RelayClient relay(endless.url(), "tok", running);
    OutboxSender sender({"mod", dir.path(), dir.path()}, relay, {}, running);
    LogCapture log;
    // Three passes against one request show the later passes find nothing left to post, as the
    // outbox was emptied to "[]" after the first.
    for (int pass = 0; pass < 3; ++pass) sender.runPass();
    EXPECT_EQ(endless.requestCount(), 1u);
    EXPECT_EQ(testing::readText(dir / "outbox.json"), "[]");
    EXPECT_TRUE(log.lines().empty()) << log.text();
    // A service request's post is delivered the same way.
    EXPECT_TRUE(relay.sendToServer(R"([{"channel":"service_request"}])"));
    EXPECT_EQ(endless.requestCount(), 2u);
  }
}

// A refusal tells how long to wait: "retry_after_seconds" in the relay's body (a number
// or a numeric text), a Retry-After header, the longer of both; nothing otherwise. One
// client asks in turn, so a header of one answer never carries over to the next.
TEST(RelayClientSend, ARefusalCarriesTheWaitTheRelayAskedFor) {
  struct Case {
    const char* name;
    std::string answer;
    std::optional<std::chrono::milliseconds> asked;
  };
  // Builds a raw response with one extra header line, with Content-Length taken from the body so
  // the client reads it exactly.
  auto withHeader = [](const std::string& status, const std::string& header, const std::string& body) {
    return "HTTP/1.1 " + status + "\r\n" + header + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  };
  // Worked cases: 0.25 s in the body gives 250 ms; a header of 7 gives 7000 ms; a header of 2
  // against the text "3.5" gives the longer 3500 ms; a non-numeric text or no field gives nullopt.
  const Case cases[] = {
      {"rate limit", httpResponse("429 Too Many Requests",
                                  R"({"error":"Rate limit exceeded","retry_after_seconds":0.25,"status":"error"})"),
       250ms},
      {"Retry-After header", withHeader("503 Service Unavailable", "Retry-After: 7", "busy"), 7000ms},
      {"no wait asked", httpResponse("429 Too Many Requests", R"({"error":"share full"})"), std::nullopt},
      {"both: the longer", withHeader("429 Too Many Requests", "Retry-After: 2", R"({"retry_after_seconds":"3.5"})"),
       3500ms},
      {"a text that is no number", httpResponse("429 Too Many Requests", R"({"retry_after_seconds":"soon"})"),
       std::nullopt},
  };
  // One flag serves all cases; each case gets its own server and client, so no header state
  // carries over between cases.
  RunFlag running{true};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingServer server(c.answer);
    RelayClient relay(server.url(), "tok", running);
    LogCapture log;
    // post returns the outcome and any requested wait together; every case here is a Failed
    // refusal.
    const PostResult result = relay.post("[1]");
    EXPECT_EQ(result.outcome, PostOutcome::Failed);
    EXPECT_EQ(result.retryAfter, c.asked);
  }
}

// Redirects are never followed, to the same server or another: the token and the
// message go only where the relay URL says, and a 3xx is a failed request.
TEST(RelayClientRedirects, AreFailedRequestsThatReachNoOtherServer) {
  // It would hand out an event if reached; the final check proves that no case ever reached it.
  RecordingServer elsewhere(httpResponse("200 OK", R"({"events":[{"channel":"stolen"}]})"));
  struct Case {
    const char* name;
    std::string status;
    std::string target;  // appended to the Location base
    bool sameOrigin;
  };
  const Case cases[] = {
      {"307 to another port", "307 Temporary Redirect", "/trailmakers/corvane/x.php", false},
      {"302 to another port", "302 Found", "/trailmakers/corvane/x.php", false},
      {"308 on the same server", "308 Permanent Redirect", "/trailmakers/corvane/x.php", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The Location of a same-origin case is relative, the other names the other server.
    const std::string location = (c.sameOrigin ? std::string() : elsewhere.url()) + c.target;
    RecordingServer origin("HTTP/1.1 " + c.status + "\r\nLocation: " + location +
                           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    RunFlag running{true};
    RelayClient relay(origin.url(), "secret-token", running);
    LogCapture log;
    EXPECT_FALSE(relay.sendToServer(R"([{"channel":"chat"}])"));
    auto poll = relay.pollEvents(1, 0);
    ASSERT_FALSE(poll.hasResponse());
    EXPECT_FALSE(poll.timedOut());
    EXPECT_NE(poll.failure().message.find("redirect (" + c.status + ") to "), std::string::npos)
        << poll.failure().message;
    EXPECT_NE(poll.failure().message.find("not followed"), std::string::npos) << poll.failure().message;
    // Two requests, the post and the poll, both at the origin and none repeated on the redirect
    // target.
    EXPECT_EQ(origin.requestCount(), 2u);
    // Only the post's failure is logged; in these cases the poll's failure comes back in its
    // result without a log line.
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u) << log.text();
    EXPECT_EQ(lines[0].rfind("Sender: HTTP Error: POST \"" + origin.url() + "/trailmakers/corvane/send.php\": redirect (" +
                                 c.status + ") to ",
                             0),
              0u)
        << lines[0];
  }
  EXPECT_EQ(elsewhere.requestCount(), 0u);
}

// On a redirect the pass makes one request, keeps the outbox file byte for byte, and logs that it
// will retry.
TEST(RelayClientRedirects, LeaveTheMessageInTheOutbox) {
  RecordingServer elsewhere(httpResponse("200 OK", R"({"status":"ok"})"));
  RecordingServer origin("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + elsewhere.url() +
                         "/trailmakers/corvane/send.php\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  TempDir dir;
  const std::string message = R"([{"channel":"chat","text":"hello"}])";
  writeText(dir / "outbox.json", message);
  RunFlag running{true};
  RelayClient relay(origin.url(), "secret-token", running);
  OutboxSender sender({"mod", dir.path(), dir.path()}, relay, {}, running);
  LogCapture log;
  sender.runPass();
  EXPECT_EQ(origin.requestCount(), 1u);
  EXPECT_EQ(elsewhere.requestCount(), 0u);
  EXPECT_EQ(testing::readText(dir / "outbox.json"), message);
  EXPECT_TRUE(log.contains("Sender: Server failed. Will retry.")) << log.text();
}

// The real relay stamps object events with a positive bridge_event_id and passes a plain string
// through as it was posted. collect waits until at least two events are seen.
TEST(RelayClientWithRealRelay, PostedMessagesReachTheRelayStamped) {
  LoopbackRelay relayServer;
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  RunFlag running{true};
  RelayClient relay(relayServer.url(), "client-a", running);
  ASSERT_TRUE(relay.sendToServer(R"([{"channel":"chat","text":"a b+c"},"plain"])"));

  RelayObserver observer(relayServer.url());
  auto events = observer.collect([](const auto& e) { return e.size() >= 2; });
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(fieldOf(events[0], "text"), "a b+c");
  EXPECT_GT(fieldOf(events[0], "bridge_event_id").get<int64_t>(), 0);
  EXPECT_EQ(events[1], "\"plain\"");
}

struct UrlCase {
  const char* name;
  const char* fileText;  // nullptr: no file
  std::string expected;
};

// relayBaseUrlIn reads only the first line of corvane_relay_url.txt in the given directory, trims
// spaces and a trailing CR, and drops one trailing slash. A blank first line or an empty file
// falls back to the built-in URL; the second line is never used.
TEST(RelaySettings, FileBesideTheProgramOverridesTheBuiltInUrl) {
  const UrlCase cases[] = {
      {"no file", nullptr, builtInRelayUrl()},
      {"first line, trimmed", "  https://relay.example:8443 \r\nhttp://second\n", "https://relay.example:8443"},
      {"blank first line", "   \nhttp://second\n", builtInRelayUrl()},
      {"empty file", "", builtInRelayUrl()},
      {"trailing slash", "http://127.0.0.1:9/\n", "http://127.0.0.1:9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.fileText) writeText(dir / "corvane_relay_url.txt", c.fileText);
    EXPECT_EQ(relayBaseUrlIn(dir.path()), c.expected);
  }
  // A non-empty built-in URL is needed for the fallback cases to show a real value rather than an
  // empty one.
  EXPECT_FALSE(builtInRelayUrl().empty());
}

}  // namespace
}  // namespace corvane
