// The relay's test-only fault options, which end-to-end tests of the daemon use to
// drive its failure paths.
#include <gtest/gtest.h>

#include "relay_http.h"
#include "relay_process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The one message every test here sends: a one-element array, so a receive after a passing send
// finds exactly one event.
const std::string kMessage = R"([{"channel":"chat","n":1}])";

// One parameter row: extra relay flags, the status expected from send and from receive, and what a
// non-200 answer must contain and be labelled with.
struct FaultCase {
  const char* name;
  std::vector<std::string> args;
  long sendStatus;
  long receiveStatus;
  const char* bodyPart;      ///< in every failing answer
  const char* contentType;   ///< of the failing answers
};

class RelayFaults : public ::testing::TestWithParam<FaultCase> {};

// Each case starts its own relay, so no case sees another's stored events or used-up fault count;
// the case's flags follow "--hold-seconds 0".
TEST_P(RelayFaults, FailingAnswersAndWhatTheyLeaveBehind) {
  const FaultCase& c = GetParam();
  std::vector<std::string> args = {"--hold-seconds", "0"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RelayProcess relay(args);
  RelayClient client(relay.baseUrl(), "alice");
  // Send runs before receive on purpose: the receive is what shows whether that send stored its
  // event.
  auto sent = client.send(kMessage);
  auto received = client.receive(0, 0);
  EXPECT_EQ(sent.status, c.sendStatus) << sent.body;
  EXPECT_EQ(received.status, c.receiveStatus) << received.body;
  // Body and content type are checked only on refused answers; a 200 carries the normal answer, so
  // it is skipped.
  for (const auto* result : {&sent, &received}) {
    if (result->status == 200) continue;
    EXPECT_NE(result->body.find(c.bodyPart), std::string::npos) << result->body;
    EXPECT_EQ(result->contentType, c.contentType);
  }
  // Only a 200 receive has an envelope to count. In OnlySend the send gets 500 and the receive
  // 200, so zero events are expected. In OnlyReceive the receive gets 502, so this check does not
  // run.
  if (received.status == 200) {
    // A send that failed stored nothing; one that passed is delivered.
    EXPECT_EQ(envelopeOf(received).events.size(), sent.status == 200 ? 1u : 0u);
  }
}

// Each instance is named after its row's name field. The rows also expect the relay's defaults:
// "Injected failure" when no body is given, a JSON body labelled application/json, and an HTML
// page carrying "502 Bad Gateway".
INSTANTIATE_TEST_SUITE_P(
    Options, RelayFaults,
    ::testing::Values(
        FaultCase{"StatusAndBody", {"--test-fail-status", "500", "--test-fail-body", "database on fire"}, 500, 500,
                  "database on fire", "text/plain"},
        FaultCase{"JsonBody", {"--test-fail-status", "503", "--test-fail-body", R"({"error":"busy"})"}, 503, 503,
                  R"({"error":"busy"})", "application/json"},
        FaultCase{"ProxyHtmlPage", {"--test-html-error"}, 502, 502, "<html>", "text/html"},
        FaultCase{"OnlySend", {"--test-fail-status", "500", "--test-endpoints", "send"}, 500, 200, "Injected failure",
                  "text/plain"},
        FaultCase{"OnlyReceive", {"--test-html-error", "--test-endpoints", "receive"}, 200, 502, "502 Bad Gateway",
                  "text/html"}),
    [](const auto& info) { return std::string(info.param.name); });

// With a fault count of 2, the first send and the first receive use up both failures between them.
// The second send is the third request, so it passes, and the one stored event shows that the
// failed send kept nothing.
TEST(RelayFaultCount, OnlyTheFirstRequestsFail) {
  RelayProcess relay({"--hold-seconds", "0", "--test-fail-status", "500", "--test-fail-count", "2"});
  RelayClient client(relay.baseUrl(), "alice");
  EXPECT_EQ(client.send(kMessage).status, 500);
  EXPECT_EQ(client.receive(0, 0).status, 500);
  EXPECT_EQ(client.send(kMessage).status, 200);
  auto envelope = envelopeOf(client.receive(0, 0));
  EXPECT_EQ(envelope.events.size(), 1u);  // only the send after the failures was stored
}

// Here the failing status comes with the relay's real answer, so the receive body still parses as
// an envelope even though its status is 500.
TEST(RelayFaultKeepAnswer, AFailingStatusCanCarryTheRealAnswer) {
  RelayProcess relay({"--hold-seconds", "0", "--test-fail-status", "500", "--test-fail-keep-answer"});
  RelayClient client(relay.baseUrl(), "alice");
  auto sent = client.send(kMessage);
  EXPECT_EQ(sent.status, 500);  // stored all the same, like a server that fails after the work
  auto received = client.receive(0, 0);
  EXPECT_EQ(received.status, 500);
  auto envelope = envelopeOf(received);
  ASSERT_EQ(envelope.events.size(), 1u);
  EXPECT_EQ(envelope.events[0]["n"], 1);
}

// The relay delays by 400 ms but each check allows 350 ms, so the bound does not depend on exact
// timing between the two processes.
TEST(RelayFaultDelay, EveryAnswerIsLate) {
  RelayProcess relay({"--hold-seconds", "0", "--test-delay-ms", "400"});
  RelayClient client(relay.baseUrl(), "alice");
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(client.send(kMessage).status, 200);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(envelopeOf(client.receive(0, 0)).events.size(), 1u);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 350ms);
  EXPECT_EQ(client.get("/elsewhere").status, 404);  // only the relay endpoints are slowed
}

}  // namespace
}  // namespace corvane::testing
