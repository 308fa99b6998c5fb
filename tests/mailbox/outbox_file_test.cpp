// The outbox as a file: what is not a regular file of reasonable size is never read or
// sent, and a rewrite that fails never makes a pass hand out again what it delivered.
// Passes run on the test's thread against a recording HTTP server.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "common/run_flag.h"
#include "mailbox/outbox_file.h"
#include "mailbox/outbox_sender.h"
#include "relay_client_test_support.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::httpResponse;
using testing::LogCapture;
using testing::readText;
using testing::RecordingServer;
using testing::TempDir;
using testing::writeText;

const std::string kChat = R"({"channel":"chat","n":1})";

struct RefusedCase {
  const char* name;
  std::function<void(const std::string& outbox, const TempDir& folder)> make;
  const char* reason;  // the end of the log line
};

const RefusedCase kRefusedCases[] = {
    {"fifo", [](const std::string& outbox, const TempDir&) { ASSERT_EQ(::mkfifo(outbox.c_str(), 0644), 0); },
     "outbox.json is not a regular file"},
    {"link_to_a_file_with_messages",
     [](const std::string& outbox, const TempDir& folder) {
       writeText(folder / "elsewhere.json", "[" + kChat + "]");
       ASSERT_EQ(::symlink((folder / "elsewhere.json").c_str(), outbox.c_str()), 0);
     },
     "outbox.json is a symbolic link"},
    {"link_to_dev_zero",
     [](const std::string& outbox, const TempDir&) { ASSERT_EQ(::symlink("/dev/zero", outbox.c_str()), 0); },
     "outbox.json is a symbolic link"},
    {"folder", [](const std::string& outbox, const TempDir&) { ASSERT_EQ(::mkdir(outbox.c_str(), 0755), 0); },
     "outbox.json is not a regular file"},
    {"larger_than_16_MiB",
     [](const std::string& outbox, const TempDir&) {
       writeText(outbox, "[\"" + std::string(kMailboxReadCap, 'x') + "\"]");
     },
     "outbox.json is larger than 16777216 bytes"},
};

class OutboxRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(OutboxRefusedTest, IsNeverReadOrSentAndLoggedOnceUntilItChanges) {
  const RefusedCase& c = GetParam();
  TempDir folder;
  MonitoredMod mod{"modA", folder.path(), folder.path()};
  const std::string outbox = folder / "outbox.json";
  c.make(outbox, folder);
  RecordingServer server(httpResponse("200 OK", "{}"));
  RunFlag running{true};
  RelayClient relay(server.url(), "tok", running);
  OutboxSender sender(mod, relay, {}, running);
  LogCapture log;

  for (int pass = 0; pass < 3; ++pass) {
    // A pass must end: run it aside, and free a pass stuck in opening a FIFO.
    auto done = std::async(std::launch::async, [&] { return sender.runPass(); });
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the pass did not end";
      int unblock = ::open(outbox.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (unblock >= 0) ::close(unblock);
      done.wait();
      return;
    }
    EXPECT_TRUE(done.get().idle) << "a refused outbox waits for a change";
  }
  EXPECT_EQ(server.requestCount(), 0u);
  ASSERT_EQ(log.lines().size(), 1u) << log.text();
  EXPECT_EQ(log.lines()[0], "Sender: Skipping outbox for modA: " + outbox.substr(0, outbox.size() - 11) + c.reason + "\n");
  if (std::string(c.name) == "link_to_a_file_with_messages") {
    EXPECT_EQ(readText(folder / "elsewhere.json"), "[" + kChat + "]");  // the link's target is not touched
  }

  // Made a regular file again: read and sent as usual; a new refusal is logged again.
  std::filesystem::remove_all(outbox);
  writeText(outbox, "[" + kChat + "]");
  sender.runPass();
  EXPECT_EQ(server.requestCount(), 1u);
  EXPECT_EQ(readText(outbox), "[]");
  std::filesystem::remove_all(outbox);
  c.make(outbox, folder);
  auto again = std::async(std::launch::async, [&] { return sender.runPass(); });
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(log.count("Sender: Skipping outbox for modA: "), 2u) << log.text();
}

INSTANTIATE_TEST_SUITE_P(Table, OutboxRefusedTest, ::testing::ValuesIn(kRefusedCases),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// The folder cannot take the rewrite ("outbox.json.tmp" is a folder, as a read-only
// folder or a full disk would refuse it): what a pass delivered or ran is never
// delivered or run again, the failure is logged once, and once the rewrite can be
// made the outbox is emptied.
TEST(OutboxRewriteFailure, DeliveredValuesAreNotDeliveredAgainAndTheOutboxEmptiesOnceWritable) {
  for (int status : {200, 500}) {
    SCOPED_TRACE(status);
    TempDir folder;
    MonitoredMod mod{"modA", folder.path(), folder.path()};
    const std::string outbox = folder / "outbox.json";
    const std::string first = R"([{"channel":"audio_command","action":"play"},{"channel":"chat","n":1}])";
    writeText(outbox, first);
    ASSERT_EQ(::mkdir((outbox + ".tmp").c_str(), 0755), 0);
    RecordingServer server(status == 200 ? httpResponse("200 OK", "{}") : httpResponse("500 Oops", "no"));
    RunFlag running{true};
    RelayClient relay(server.url(), "tok", running);
    int played = 0;
    OutboxHandlers handlers;
    handlers.audioCommand = [&](const MonitoredMod&, const json::Value&) -> Status {
      ++played;
      return std::nullopt;
    };
    // Every pass comes a minute after the last: past any back-off of the refusing relay.
    auto now = std::chrono::steady_clock::now();
    BackoffPolicy passesAMinuteApart;
    passesAMinuteApart.now = [&] { return now += std::chrono::minutes(1); };
    OutboxSender sender(mod, relay, handlers, running, passesAMinuteApart);
    LogCapture log;

    for (int pass = 0; pass < 4; ++pass) sender.runPass();
    EXPECT_EQ(played, 1) << "a local command runs once";
    // Posted once when the relay took it; posted again while it refuses it.
    EXPECT_EQ(server.requestCount(), status == 200 ? 1u : 4u);
    EXPECT_EQ(readText(outbox), first);
    EXPECT_EQ(log.count("Sender: Failed to rewrite outbox for modA: "), 1u) << log.text();

    // The mod appends: only its new message goes out.
    writeText(outbox, R"([{"channel":"audio_command","action":"play"},{"channel":"chat","n":1},{"channel":"chat","n":2}])");
    const size_t before = server.requestCount();
    sender.runPass();
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), before + 1);
    EXPECT_EQ(requests.back().body, status == 200 ? "json_payload=" + formUrlEncode(R"([{"channel":"chat","n":2}])")
                                                  : "json_payload=" + formUrlEncode(R"([{"channel":"chat","n":1},{"channel":"chat","n":2}])"));
    EXPECT_EQ(played, 1);
    EXPECT_EQ(log.count("Sender: Failed to rewrite outbox for modA: "), 1u) << log.text();

    // Writable again: the next pass empties what was delivered.
    ASSERT_EQ(::rmdir((outbox + ".tmp").c_str()), 0);
    sender.runPass();
    EXPECT_EQ(readText(outbox), status == 200 ? "[]" : R"([{"channel":"chat","n":1},{"channel":"chat","n":2}])");
    EXPECT_EQ(played, 1);
  }
}

TEST(OutboxRejected, ValuesAreAppendedToAnArray) {
  TempDir folder;
  ASSERT_FALSE(appendRejected(folder.path(), {"1"}).failed());
  ASSERT_FALSE(appendRejected(folder.path(), {R"({"a":2})"}).failed());
  EXPECT_EQ(readText(folder / "outbox.rejected.json"), R"([1,{"a":2}])");
}

}  // namespace
}  // namespace corvane
