// What operators read from the real relay: the start-up line with every option,
// /healthz, and the Prometheus metrics page.
#include <gtest/gtest.h>

#include "relay_http.h"
#include "relay_process.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

// The two non-default values let the test tell an echoed option from a default: hold_seconds=3 is
// pinned in the fixed prefix below, and max_events=77 in the field loop.
TEST(RelayOperations, TheStartUpLineNamesEveryOptionAndTheStorage) {
  RelayProcess relay({"--hold-seconds", "3", "--max-events", "77"});
  std::string output;
  // Written by the log's own writer: it may come a moment after the listening line.
  ASSERT_TRUE(waitUntil([&] {
    output = relay.process().output();
    return output.find("corvane-relay: starting ") != std::string::npos;
  }));
  // The prefix fixes the order listen, storage, hold_seconds. Its trailing space keeps a value
  // such as hold_seconds=30 from matching hold_seconds=3.
  size_t start = output.find("corvane-relay: starting listen=127.0.0.1:0 storage=memory hold_seconds=3 ");
  ASSERT_NE(start, std::string::npos) << output;
  // Cuts out the one start-up line, so a field that appears only in other output cannot pass. If
  // no newline follows, find gives npos and substr takes the rest of the output.
  std::string line = output.substr(start, output.find('\n', start) - start);
  // Fields that end in "=" check only that the key is present, not its value. The leading space of
  // " version=" stops it matching inside a longer key.
  for (const char* field : {"retention_seconds=600", "max_events=77", "max_batch=100", "max_payload_bytes=",
                            "max_store_bytes=", "client_share_bytes=", "client_share_events=",
                            "client_posts_per_second=50", "max_answer_bytes=", "max_connections=",
                            "header_timeout_seconds=10", "body_timeout_seconds=30", "idle_timeout_seconds=60",
                            "service_calls_per_second=20", "session_expiry_seconds=45", "session_suspend_seconds=120",
                            "session_member_seconds=30", "max_sessions=1000",
                            "test_faults=off", " version="}) {
    EXPECT_NE(line.find(field), std::string::npos) << field << " in " << line;
  }
}

TEST(RelayOperations, HealthSaysTheStorageAnswers) {
  RelayProcess relay;
  // The operator client sends an empty token, and /healthz and /metrics still answer it.
  RelayClient operatorClient(relay.baseUrl(), "");
  auto health = operatorClient.get("/healthz");
  EXPECT_EQ(health.status, 200);
  auto body = health.json();
  ASSERT_TRUE(body);
  EXPECT_EQ((*body)["status"], "ok");
  EXPECT_EQ((*body)["storage"], "memory");
  // Both operator pages accept only GET. Any other method gets 405.
  EXPECT_EQ(operatorClient.request("POST", "/healthz").status, 405);
  EXPECT_EQ(operatorClient.request("POST", "/metrics").status, 405);
}

TEST(RelayOperations, MetricsCountPostsPollsServiceCallsAndHeldPolls) {
  // One post, then the bucket is empty for a hundred seconds.
  RelayProcess relay({"--client-posts-per-second", "0.01"});
  RelayClient alice(relay.baseUrl(), "alice");
  RelayClient operatorClient(relay.baseUrl(), "");
  // The request names a service the relay does not have. The relay stores its answer as an event
  // for alice, which gives events_stored 1 and a service call counted as service="unknown",
  // result="error".
  ASSERT_EQ(alice.send(R"([{"channel":"service_request","req_id":"r","service":"no.such"}])").status, 200);
  // The bucket was emptied by the first post, so this post is refused with 429 and counted under
  // posts_total status 429.
  ASSERT_EQ(alice.send("[1]").status, 429);
  // With alice's service answer already stored, this poll is answered at once with 200 rather than
  // held.
  ASSERT_EQ(alice.receive(0, 0).status, 200);
  // A cursor of 2^52 lies past any stored id, so bob's poll is held. That held poll is what the
  // held_polls gauge has to report as 1.
  PendingPoll held(relay.baseUrl(), "bob", 0, 1LL << 52);
  EXPECT_FALSE(held.waitDone(200ms));

  std::string page;
  // The page is fetched again every 20 ms for up to 10 s, until the gauge shows the held poll.
  ASSERT_TRUE(waitUntil([&] {
    auto metrics = operatorClient.get("/metrics");
    page = metrics.body;
    return metrics.status == 200 && page.find("corvane_relay_held_polls 1\n") != std::string::npos;
  }, 10s, 20ms)) << page;
  EXPECT_EQ(operatorClient.get("/metrics").contentType, "text/plain; version=0.0.4; charset=utf-8");
  // Each expected line ends in a newline, so a count of 1 cannot match 10. The last entry gives no
  // value, because only the presence of the read histogram's count is checked.
  for (const char* line : {"# TYPE corvane_relay_posts_total counter\n",
                           "corvane_relay_posts_total{status=\"200\"} 1\n",
                           "corvane_relay_posts_total{status=\"429\"} 1\n",
                           "corvane_relay_polls_total{status=\"200\"} 1\n",
                           "corvane_relay_service_calls_total{service=\"unknown\",result=\"error\"} 1\n",
                           "corvane_relay_events_stored 1\n", "corvane_relay_storage_up 1\n",
                           "# TYPE corvane_relay_storage_seconds histogram\n",
                           "corvane_relay_storage_seconds_bucket{operation=\"append\",le=\"+Inf\"} 1\n",
                           "corvane_relay_storage_seconds_count{operation=\"read\"} "}) {
    EXPECT_NE(page.find(line), std::string::npos) << line << "in\n" << page;
  }
}

}  // namespace
}  // namespace corvane::testing
