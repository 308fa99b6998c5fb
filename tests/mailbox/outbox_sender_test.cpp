// One pass of the outbox sender over real files: what is posted, what the outbox holds
// afterwards, which local handlers ran and what was logged. Passes run on the test's
// thread; the loop and concurrent writers are in outbox_sender_threaded_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/run_flag.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/outbox_file.h"
#include "relay_client_test_support.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::httpResponse;
using testing::LogCapture;
using testing::readText;
using testing::RecordingServer;
using testing::TempDir;
using testing::writeText;

// The posted payload, decoded back from the form body.
std::string postedPayload(const testing::RecordedRequest& request) {
  const std::string prefix = "json_payload=";
  std::string encoded = request.body.substr(prefix.size());
  std::string out;
  for (size_t i = 0; i < encoded.size(); ++i) {
    if (encoded[i] == '+') {
      out.push_back(' ');
    } else if (encoded[i] == '%') {
      out.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(encoded[i]);
    }
  }
  return out;
}

struct PassCase {
  const char* name;
  std::optional<std::string> outbox{};  // nullopt: no file
  int relayStatus = 200;
  bool syncFails = false;
  bool withHandlers = true;
  std::string mode = "host";
  std::optional<std::string> posted{};  // nullopt: no request at all
  std::string outboxAfter{};
  std::vector<std::string> handled{};  // channels of the messages handed to local handlers, in order
  std::vector<std::string> logLines{};
  bool nothingToDo = false;  // the pass reports the outbox idle
};

void PrintTo(const PassCase& c, std::ostream* os) { *os << c.name; }

const PassCase kPassCases[] = {
    {.name = "not an array, post accepted: posted verbatim, file as written",
     .outbox = "  {\"channel\":\"chat\"} \n",
     .posted = "{\"channel\":\"chat\"}",
     .outboxAfter = "  {\"channel\":\"chat\"} \n",
     .logLines = {"Sender: Failed to parse outbox for modA: "}},
    {.name = "not an array, post refused: file as written",
     .outbox = "[1,",
     .relayStatus = 500,
     .posted = "[1,",
     .outboxAfter = "[1,",
     .logLines = {"Sender: Failed to parse outbox for modA: ", "Sender: Server returned an error (500 Internal Server Error).\n",
                  "Sender: Server error details: relay says no\n", "Sender: Server failed. Will retry.\n"}},
    {.name = "string element is posted with the objects",
     .outbox = "[\"hello\", {\"channel\": \"chat\", \"t\": 1.50}]",
     .posted = "[\"hello\",{\"channel\":\"chat\",\"t\":1.50}]",
     .outboxAfter = "[]"},
    {.name = "null is an empty outbox, rewritten without a request", .outbox = "null", .outboxAfter = "[]"},
    {.name = "whitespace only is left alone", .outbox = " \n\t ", .outboxAfter = " \n\t ", .nothingToDo = true},
    {.name = "[] with blanks is left alone", .outbox = "  []\n", .outboxAfter = "  []\n", .nothingToDo = true},
    {.name = "[ ] with a blank inside is rewritten", .outbox = "[ ]", .outboxAfter = "[]"},
    {.name = "only audio commands: run, dropped, nothing posted",
     .outbox = R"([{"channel":"audio_command","n":1},{"channel":"  AUDIO_Command ","n":2}])",
     .outboxAfter = "[]",
     .handled = {"audio_command", "  AUDIO_Command "}},
    {.name = "failed post keeps what was to be posted, drops the handled command",
     .outbox = R"([{"channel":"audio_command"},{"channel":"chat","t":1}])",
     .relayStatus = 500,
     .posted = R"([{"channel":"chat","t":1}])",
     .outboxAfter = R"([{"channel":"chat","t":1}])",
     .handled = {"audio_command"},
     .logLines = {"Sender: Server returned an error (500 Internal Server Error).\n",
                  "Sender: Server error details: relay says no\n", "Sender: Server failed. Will retry.\n"}},
    {.name = "failed post with nothing handled leaves the file byte for byte",
     .outbox = "[ {\"channel\" : \"chat\"} ]\n",
     .relayStatus = 500,
     .posted = R"([{"channel":"chat"}])",
     .outboxAfter = "[ {\"channel\" : \"chat\"} ]\n",
     .logLines = {"Sender: Server returned an error (500 Internal Server Error).\n",
                  "Sender: Server error details: relay says no\n", "Sender: Server failed. Will retry.\n"}},
    {.name = "failing synced command stays, after the values to post, when the post fails",
     .outbox = R"([{"channel":"audio_sync_command","x":1},{"channel":"chat"}])",
     .relayStatus = 500,
     .syncFails = true,
     .posted = R"([{"channel":"chat"}])",
     .outboxAfter = R"([{"channel":"chat"},{"channel":"audio_sync_command","x":1}])",
     .handled = {"audio_sync_command"},
     .logLines = {"Audio Sync: Failed to handle command for mod modA: no session\n",
                  "Sender: Server returned an error (500 Internal Server Error).\n",
                  "Sender: Server error details: relay says no\n", "Sender: Server failed. Will retry.\n"}},
    {.name = "failing synced command stays alone when the post succeeds",
     .outbox = R"([{"channel":"audio_sync_command","x":1},{"channel":"chat"}])",
     .syncFails = true,
     .posted = R"([{"channel":"chat"}])",
     .outboxAfter = R"([{"channel":"audio_sync_command","x":1}])",
     .handled = {"audio_sync_command"},
     .logLines = {"Audio Sync: Failed to handle command for mod modA: no session\n"}},
    {.name = "synced command that succeeds is dropped",
     .outbox = R"([{"channel":"Audio_Sync_Command"}])",
     .outboxAfter = "[]",
     .handled = {"Audio_Sync_Command"}},
    {.name = "no handlers: commands fail as logged, are never posted",
     .outbox = R"([{"channel":"audio_command"},{"channel":"audio_sync_command"},{"channel":"chat"}])",
     .withHandlers = false,
     .posted = R"([{"channel":"chat"}])",
     .outboxAfter = R"([{"channel":"audio_sync_command"}])",
     .logLines = {"Audio: Failed to handle command for mod modA: local audio commands are not available\n",
                  "Audio Sync: Failed to handle command for mod modA: synced audio commands are not available\n"}},
    {.name = "client mode leaves everything alone",
     .outbox = R"([{"channel":"audio_command"},{"channel":"chat"}])",
     .mode = "client",
     .outboxAfter = R"([{"channel":"audio_command"},{"channel":"chat"}])"},
    {.name = "client mode with an empty outbox is idle",
     .outbox = "[]",
     .mode = "client",
     .outboxAfter = "[]",
     .nothingToDo = true},
    {.name = "missing outbox is created empty", .outbox = std::nullopt, .outboxAfter = "[]"},
    {.name = "posted values are compact with HTML-safe escapes",
     .outbox = "[ {\"channel\":\"chat\", \"text\":\"<b> & \\u00e9 caf\xC3\xA9\"} ]",
     .posted = "[{\"channel\":\"chat\",\"text\":\"\\u003cb\\u003e \\u0026 \\u00e9 caf\xC3\xA9\"}]",
     .outboxAfter = "[]"},
};

class OutboxPassTest : public ::testing::TestWithParam<PassCase> {
 protected:
  TempDir folder;
  MonitoredMod mod{"modA", folder.path(), folder.path()};
};

TEST_P(OutboxPassTest, Pass) {
  const PassCase& c = GetParam();
  RecordingServer server(c.relayStatus == 200 ? httpResponse("200 OK", R"({"status":"ok"})")
                                              : httpResponse("500 Internal Server Error", "relay says no", "text/plain"));
  RunFlag running{true};
  RelayClient relay(server.url(), "tok", running);
  const std::string path = folder / "outbox.json";
  if (c.outbox) writeText(path, *c.outbox);

  std::vector<std::string> handled;
  OutboxHandlers handlers;
  if (c.withHandlers) {
    handlers.audioCommand = [&](const MonitoredMod& m, const json::Value& message) -> Status {
      EXPECT_EQ(m.Name, "modA");
      handled.push_back(message["channel"].get<std::string>());
      return std::nullopt;
    };
    handlers.syncCommand = [&](const MonitoredMod&, const json::Value& message) -> Status {
      handled.push_back(message["channel"].get<std::string>());
      if (c.syncFails) return Error{"no session"};
      return std::nullopt;
    };
  }
  handlers.currentMode = [&] { return c.mode; };

  LogCapture log;
  OutboxSender sender(mod, relay, handlers, running);
  PassResult result = sender.runPass();
  EXPECT_FALSE(result.stop);
  EXPECT_EQ(result.idle, c.nothingToDo);

  auto requests = server.requests();
  if (c.posted) {
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(postedPayload(requests[0]), *c.posted);
  } else {
    EXPECT_EQ(requests.size(), 0u);
  }
  EXPECT_EQ(readText(path), c.outboxAfter);
  EXPECT_EQ(handled, c.handled);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), c.logLines.size()) << log.text();
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(c.logLines[i], 0), 0u) << lines[i];
  EXPECT_FALSE(testing::waitUntil([&] { return ::access((path + ".tmp").c_str(), F_OK) == 0; },
                                  std::chrono::milliseconds(0)))
      << "temporary file left behind";
}

INSTANTIATE_TEST_SUITE_P(Table, OutboxPassTest, ::testing::ValuesIn(kPassCases),
                         [](const ::testing::TestParamInfo<PassCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p) {
                             name.push_back(std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
                           }
                           return name;
                         });

// A mod appends while a pass runs (here: from inside the local handler, between the
// sender's read and its rewrite): its message survives the rewrite, after the kept ones.
TEST(OutboxPassMerge, MessagesAppendedDuringThePassSurviveTheRewrite) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    TempDir folder;
    MonitoredMod mod{"modA", folder.path(), folder.path()};
    const std::string path = folder / "outbox.json";
    writeText(path, R"([{"channel":"audio_command"},{"channel":"chat","n":1}])");
    RecordingServer server(status == 200 ? httpResponse("200 OK", "{}") : httpResponse("500 Oops", "no"));
    RunFlag running{true};
    RelayClient relay(server.url(), "tok", running);
    OutboxHandlers handlers;
    handlers.audioCommand = [&](const MonitoredMod&, const json::Value&) -> Status {
      // what a mod does: read all, decode, append, write all back (in place)
      auto current = decodeOutboxElements(readText(path));
      current->push_back(R"({"channel":"chat","n":2})");
      writeText(path, json::encodeRawArray(*current));
      return std::nullopt;
    };
    LogCapture log;
    OutboxSender(mod, relay, handlers, running).runPass();
    EXPECT_EQ(readText(path), status == 200 ? R"([{"channel":"chat","n":2}])"
                                            : R"([{"channel":"chat","n":1},{"channel":"chat","n":2}])");
  }
}

TEST(OutboxPassShutdown, FailedPostDuringShutdownStopsWithoutLogging) {
  TempDir folder;
  MonitoredMod mod{"modA", folder.path(), folder.path()};
  writeText(folder / "outbox.json", R"([{"channel":"chat"}])");
  RunFlag running{false};
  RelayClient relay("http://127.0.0.1:1", "tok", running);
  LogCapture log;
  EXPECT_TRUE(OutboxSender(mod, relay, {}, running).runPass().stop);
  EXPECT_TRUE(log.lines().empty()) << log.text();
  EXPECT_EQ(readText(folder / "outbox.json"), R"([{"channel":"chat"}])");
}

// A mod that opened its outbox just before a rewrite exchanged it writes into the file
// that no longer carries the name, after the rewrite has looked at it. The next pass
// looks again and sends what it finds there; nothing is lost.
TEST(OutboxPassMerge, AWriteIntoTheDisplacedOutboxIsSentByTheNextPass) {
  TempDir folder;
  MonitoredMod mod{"modA", folder.path(), folder.path()};
  const std::string path = folder / "outbox.json";
  writeText(path, R"([{"channel":"chat","n":1}])");
  RecordingServer server(httpResponse("200 OK", "{}"));
  RunFlag running{true};
  RelayClient relay(server.url(), "tok", running);
  OutboxSender sender(mod, relay, {}, running);

  int modFile = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // the mod's open, before the exchange
  ASSERT_GE(modFile, 0);
  EXPECT_FALSE(sender.runPass().idle);
  ASSERT_EQ(readText(path), "[]");
  const std::string late = R"([{"channel":"chat","n":1},{"channel":"chat","n":2}])";
  ASSERT_EQ(::ftruncate(modFile, 0), 0);
  ASSERT_EQ(::write(modFile, late.data(), late.size()), static_cast<ssize_t>(late.size()));
  ::close(modFile);

  sender.runPass();
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(postedPayload(requests[0]), R"([{"channel":"chat","n":1}])");
  EXPECT_EQ(postedPayload(requests[1]), R"([{"channel":"chat","n":2}])");
  EXPECT_EQ(readText(path), "[]");
}

// After the relay was down a while, the outbox holds more than the relay takes in one
// post (it answers 413): the messages go out in order in smaller posts, and one it
// refuses even alone is set aside in "outbox.rejected.json" so the rest flows. Both of
// the relay's refusals are met: a payload over its limit, and a body so large that it
// stops reading it.
TEST(OutboxPassTooLarge, MessagesGoOutInSmallerPostsAndOneTooLargeAloneIsSetAside) {
  testing::LoopbackRelay relayServer({"--max-payload-bytes", "2000"});
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  TempDir folder;
  MonitoredMod mod{"modA", folder.path(), folder.path()};
  const std::string path = folder / "outbox.json";
  auto chat = [](int n) { return R"({"channel":"chat","n":)" + std::to_string(n) + R"(,"text":")" + std::string(300, 'a') + "\"}"; };
  const std::string overLimit = R"({"channel":"chat","n":"big","text":")" + std::string(3000, 'b') + "\"}";
  const std::string overBody = R"({"channel":"chat","n":"huge","text":")" + std::string(100000, '#') + "\"}";
  std::vector<std::string> values;
  for (int n = 0; n < 12; ++n) {
    if (n == 4) values.push_back(overLimit);
    if (n == 9) values.push_back(overBody);
    values.push_back(chat(n));
  }
  writeText(path, json::encodeRawArray(values));
  RunFlag running{true};
  RelayClient relay(relayServer.url(), "tok", running);
  LogCapture log;
  OutboxSender sender(mod, relay, {}, running);
  sender.runPass();

  testing::RelayObserver observer(relayServer.url());
  auto events = observer.collect([](const auto& e) { return e.size() >= 12; });
  ASSERT_EQ(events.size(), 12u);
  for (int n = 0; n < 12; ++n) EXPECT_EQ(testing::fieldOf(events[static_cast<size_t>(n)], "n"), n);
  EXPECT_EQ(readText(path), "[]");
  EXPECT_EQ(readText(folder / "outbox.rejected.json"), json::encodeRawArray({overLimit, overBody}));
  EXPECT_EQ(log.count("Sender: The relay refuses a message for modA as too large"), 2u) << log.text();
  EXPECT_EQ(log.count("moved to outbox.rejected.json"), 2u) << log.text();
  EXPECT_EQ(log.count("Sender: Server returned an error (413 "), 1u) << log.text();
  EXPECT_FALSE(log.contains("Will retry")) << log.text();
  EXPECT_EQ(observer.settle().size(), 12u);
}

// A failed post waits its turn: the passes in between (on the tick, or woken by a new
// write of the outbox) run but post nothing; each failure in a row waits longer, a wait
// the relay asks for is honoured, and a post that gets through starts over. The clock
// is turned by hand, so every wait is exact.
struct BackoffCase {
  const char* name;
  std::string failure;  // the whole answer to a failed post
  std::optional<std::chrono::milliseconds> asked{};
};

TEST(OutboxPassBackoff, AFailedPostWaitsItsTurnWhateverWakesThePass) {
  using std::chrono::milliseconds;
  const BackoffCase cases[] = {
      {"redirect", "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/trailmakers/corvane/send.php\r\n"
                   "Content-Length: 0\r\nConnection: close\r\n\r\n"},
      {"server error", httpResponse("500 Internal Server Error", "down", "text/plain")},
      {"share full, no wait asked",
       httpResponse("429 Too Many Requests", R"({"error":"client share of the relay is full"})")},
      {"rate limit asking for 30 s",
       httpResponse("429 Too Many Requests",
                    R"({"error":"Rate limit exceeded","retry_after_seconds":30,"status":"error"})"),
       milliseconds(30000)},
      {"Retry-After header of 20 s",
       "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 20\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
       milliseconds(20000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    MonitoredMod mod{"modA", folder.path(), folder.path()};
    const std::string path = folder / "outbox.json";
    auto chat = [](int n) { return R"({"channel":"chat","n":)" + std::to_string(n) + "}"; };
    // Two failures, then the relay takes everything.
    RecordingServer server(
        [&](size_t index, const testing::RecordedRequest&) { return index < 2 ? c.failure : httpResponse("200 OK", "{}"); });
    RunFlag running{true};
    RelayClient relay(server.url(), "tok", running);
    auto now = std::chrono::steady_clock::now();
    BackoffPolicy policy;
    policy.now = [&] { return now; };
    LogCapture log;
    OutboxSender sender(mod, relay, {}, running, policy);
    // The waits after the first and second failure lie between these (jitter).
    auto shortest = [&](milliseconds doubled) { return std::max(doubled / 2, c.asked.value_or(milliseconds(0))); };
    auto longest = [&](milliseconds doubled) { return std::max(doubled, c.asked.value_or(milliseconds(0))); };

    writeText(path, "[" + chat(1) + "]");
    sender.runPass();
    ASSERT_EQ(server.requestCount(), 1u);
    writeText(path, "[" + chat(1) + "," + chat(2) + "]");  // the mod writes meanwhile
    for (int pass = 0; pass < 5; ++pass) sender.runPass();
    EXPECT_EQ(server.requestCount(), 1u) << "posted again before the wait was over";
    EXPECT_EQ(readText(path), "[" + chat(1) + "," + chat(2) + "]");

    now += shortest(milliseconds(100)) - milliseconds(1);
    sender.runPass();
    EXPECT_EQ(server.requestCount(), 1u);
    now += longest(milliseconds(100)) - shortest(milliseconds(100)) + milliseconds(1);
    sender.runPass();
    ASSERT_EQ(server.requestCount(), 2u);
    EXPECT_EQ(postedPayload(server.requests()[1]), "[" + chat(1) + "," + chat(2) + "]");

    // The second failure in a row waits twice as long.
    now += shortest(milliseconds(200)) - milliseconds(1);
    sender.runPass();
    EXPECT_EQ(server.requestCount(), 2u);
    now += longest(milliseconds(200)) - shortest(milliseconds(200)) + milliseconds(1);
    sender.runPass();
    ASSERT_EQ(server.requestCount(), 3u);
    EXPECT_EQ(readText(path), "[]");

    // Through again: the next write goes out at once.
    writeText(path, "[" + chat(3) + "]");
    sender.runPass();
    ASSERT_EQ(server.requestCount(), 4u);
    EXPECT_EQ(postedPayload(server.requests()[3]), "[" + chat(3) + "]");
    EXPECT_EQ(log.count("Sender: Server failed. Will retry.\n"), 2u) << log.text();
  }
}

// Local commands do not wait for the relay: while posts wait after a failure, an audio
// command written meanwhile runs at the next pass, and the chat stays for later.
TEST(OutboxPassBackoff, LocalCommandsRunWhilePostsWait) {
  TempDir folder;
  MonitoredMod mod{"modA", folder.path(), folder.path()};
  const std::string path = folder / "outbox.json";
  RecordingServer server(httpResponse("500 Internal Server Error", "down", "text/plain"));
  RunFlag running{true};
  RelayClient relay(server.url(), "tok", running);
  auto now = std::chrono::steady_clock::now();
  BackoffPolicy policy;
  policy.now = [&] { return now; };
  int played = 0;
  OutboxHandlers handlers;
  handlers.audioCommand = [&](const MonitoredMod&, const json::Value&) -> Status {
    ++played;
    return std::nullopt;
  };
  LogCapture log;
  OutboxSender sender(mod, relay, handlers, running, policy);
  writeText(path, R"([{"channel":"chat","n":1}])");
  sender.runPass();
  writeText(path, R"([{"channel":"chat","n":1},{"channel":"audio_command","action":"play"}])");
  sender.runPass();
  EXPECT_EQ(played, 1);
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(readText(path), R"([{"channel":"chat","n":1}])");
}

// After the relay was away, the outbox holds more than the relay takes in one post and
// more than its share allows at once. The parts shrink to what it takes and stay there
// while the backlog lasts (a later pass does not start from the whole outbox again),
// the share's refusal waits as asked, and every message goes out once, in order.
TEST(OutboxPassTooLarge, ABacklogGoesOutInPartsTheRelayTakes) {
  constexpr size_t kLargestPost = 10;  // messages in one post at most, else 413
  constexpr size_t kShare = 25;        // messages per second at most, else 429
  TempDir folder;
  MonitoredMod mod{"modA", folder.path(), folder.path()};
  const std::string path = folder / "outbox.json";
  std::vector<std::string> backlog;
  for (int n = 0; n < 60; ++n) backlog.push_back(R"({"channel":"chat","n":)" + std::to_string(n) + "}");
  writeText(path, json::encodeRawArray(backlog));

  std::mutex mu;
  std::vector<std::string> delivered;
  std::vector<size_t> partSizes;  // of every post, in order
  size_t takenThisSecond = 0;
  RecordingServer server([&](size_t, const testing::RecordedRequest& request) {
    auto part = json::decodeRawArray(postedPayload(request));
    std::lock_guard lock(mu);
    partSizes.push_back(part->size());
    if (part->size() > kLargestPost) return httpResponse("413 Payload Too Large", R"({"error":"too large"})");
    if (takenThisSecond + part->size() > kShare) {
      return httpResponse("429 Too Many Requests", R"({"error":"share full","retry_after_seconds":1})");
    }
    takenThisSecond += part->size();
    delivered.insert(delivered.end(), part->begin(), part->end());
    return httpResponse("200 OK", "{}");
  });
  RunFlag running{true};
  RelayClient relay(server.url(), "tok", running);
  auto now = std::chrono::steady_clock::now();
  BackoffPolicy policy;
  policy.now = [&] { return now; };
  LogCapture log;
  OutboxSender sender(mod, relay, {}, running, policy);
  std::vector<size_t> firstPartOfPass;
  for (int second = 0; second < 10 && readText(path) != "[]"; ++second) {
    {
      std::lock_guard lock(mu);
      takenThisSecond = 0;
      firstPartOfPass.push_back(partSizes.size());
    }
    sender.runPass();
    now += std::chrono::seconds(1);
  }
  EXPECT_EQ(readText(path), "[]");
  std::lock_guard lock(mu);
  EXPECT_EQ(delivered, backlog);
  // The first pass halves its way down (60, 30, 15, 7) and up again; later passes
  // start at the size learnt.
  ASSERT_GE(firstPartOfPass.size(), 3u);
  for (size_t i = 1; i < firstPartOfPass.size(); ++i) {
    EXPECT_LE(partSizes[firstPartOfPass[i]], kLargestPost) << "pass " << i;
  }
  EXPECT_LE(std::count_if(partSizes.begin(), partSizes.end(), [](size_t n) { return n > kLargestPost; }), 6);
  EXPECT_EQ(log.count("Sender: Server returned an error (413 "), 1u) << log.text();
}

// A value merged from a write that slipped into a rewrite is dropped again by a mod
// writing back a version it read before that rewrite: the next pass puts it back, in
// front of what the mod appended since.
TEST(OutboxRewrite, MissingMergedValuesGoBackBeforeLaterOnes) {
  SlippedValues slipped{{"3"}, {"2", "3"}};
  EXPECT_EQ(restoreSlippedValues(slipped, {"2", "4"}), (std::vector<std::string>{"2", "3", "4"}));
  EXPECT_EQ(restoreSlippedValues(slipped, {"1", "2", "4"}), (std::vector<std::string>{"1", "2", "3", "4"}));
  EXPECT_EQ(restoreSlippedValues(slipped, {"4"}), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(restoreSlippedValues(slipped, {"2", "3", "4"}), std::nullopt);
}

struct AddedCase {
  std::vector<std::string> current, taken, added;
};

TEST(OutboxRewrite, ValuesAddedSinceTheRead) {
  const AddedCase cases[] = {
      {{"1", "2", "3"}, {"1", "2"}, {"3"}},                  // appended
      {{"1", "2"}, {"1", "2"}, {}},                          // unchanged
      {{"1", "2", "1"}, {"1", "2"}, {"1"}},                  // the same value again is new
      {{"3"}, {"1", "2"}, {"3"}},                            // the mod cleared its file, then appended
      {{"2", "3"}, {"1", "2"}, {"3"}},                       // the mod took a value out itself
      {{"0", "1", "2", "3"}, {"1", "2"}, {"0", "3"}},        // a value put in front
      {{}, {"1"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(valuesAddedSince(c.current, c.taken), c.added);
}

TEST(OutboxRewrite, ReplacesTakenValuesAndKeepsTheRest) {
  TempDir folder;
  const std::string path = folder / "outbox.json";
  writeText(path, R"([1, 2, {"a" : 3}])");
  ASSERT_FALSE(rewriteOutbox(path, {"1", "2"}, {"9"}).failed());
  EXPECT_EQ(readText(path), R"([9,{"a":3}])");

  // The mod wrote something that is not an array since: its text stays.
  writeText(path, "oops");
  ASSERT_FALSE(rewriteOutbox(path, {"9"}, {}).failed());
  EXPECT_EQ(readText(path), "oops");

  // The mod deleted the file since: what is kept is written anew.
  ::unlink(path.c_str());
  ASSERT_FALSE(rewriteOutbox(path, {"9"}, {"7"}).failed());
  EXPECT_EQ(readText(path), "[7]");
  EXPECT_NE(::access((path + ".tmp").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace corvane
