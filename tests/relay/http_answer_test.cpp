// Answers on the wire: status lines, headers, and the receive envelope built from
// shared event texts.
#include "relay/http_answer.h"

#include <gtest/gtest.h>

#include "relay/receive_request.h"

namespace corvane::relay {
namespace {

// Concatenates the shared parts in order, giving the body as it goes on the wire.
std::string joined(const std::vector<EventText>& parts) {
  std::string out;
  for (const auto& part : parts) out += *part;
  return out;
}

TEST(ResponseHead, StatusLineLengthAndConnection) {
  HttpAnswer answer = jsonError(404, "not found");
  // 21 is the byte length of jsonError's body, {"error":"not found"}.
  EXPECT_EQ(responseHead(answer, 11, true),
            "HTTP/1.1 404 Not Found\r\nServer: corvane-relay\r\nContent-Type: application/json\r\n"
            "Content-Length: 21\r\n\r\n");
  // HTTP/1.1 keeps the connection by default, so only closing needs a header. For HTTP/1.0 it is
  // the reverse: keep-alive is announced, and closing sends no Connection header.
  EXPECT_NE(responseHead(answer, 11, false).find("\r\nConnection: close\r\n"), std::string::npos);
  EXPECT_EQ(responseHead(answer, 10, true).rfind("HTTP/1.0 404 Not Found\r\n", 0), 0u);
  EXPECT_NE(responseHead(answer, 10, true).find("\r\nConnection: keep-alive\r\n"), std::string::npos);
  EXPECT_EQ(responseHead(answer, 10, false).find("Connection"), std::string::npos);
  // A code with no known reason phrase gets the generic "Status".
  EXPECT_EQ(responseHead(HttpAnswer{299, "x", "text/plain"}, 11, true).rfind("HTTP/1.1 299 Status\r\n", 0), 0u);
}

TEST(ResponseHead, CountsTheSharedPartsOfTheBody) {
  HttpAnswer answer;
  // When the body is held in shared parts, its size is their sum, 2 + 3 = 5, and Content-Length
  // follows it.
  answer.bodyParts = {std::make_shared<const std::string>("ab"), std::make_shared<const std::string>("cde")};
  EXPECT_EQ(answer.bodySize(), 5u);
  EXPECT_NE(responseHead(answer, 11, true).find("Content-Length: 5\r\n"), std::string::npos);
}

TEST(Envelope, SharesTheEventTextsAndSortsTheKeys) {
  EventBatch batch;
  batch.events = {std::make_shared<const std::string>(R"({"a":1})"), std::make_shared<const std::string>(R"("x")")};
  batch.lastEventId = 42;
  // 1700000000123 ms gives server_now 1700000000 by dropping the milliseconds, and 5000 ms gives
  // 5. The keys come out sorted.
  auto parts = envelopeParts(batch, 1700000000123);
  EXPECT_EQ(joined(parts),
            R"({"events":[{"a":1},"x"],"last_event_id":42,"server_now":1700000000,"server_now_ms":1700000000123})");
  // Element 1 is the batch's own shared string, so the envelope copies no event text.
  EXPECT_EQ(parts[1].get(), batch.events[0].get());  // the stored text itself
  EXPECT_EQ(joined(envelopeParts(EventBatch{{}, 7}, 5000)),
            R"({"events":[],"last_event_id":7,"server_now":5,"server_now_ms":5000})");
}

TEST(StampServerTime, AddsTheRelaysTimeToJsonObjectsOnly) {
  struct Case {
    HttpAnswer answer;
    std::string expectedBody;
  } cases[] = {
      {HttpAnswer{200, R"({"accepted":0,"status":"ok"})"}, R"({"accepted":0,"server_now_ms":1700000000123,"status":"ok"})"},
      {jsonError(429, "Rate limit exceeded"), R"({"error":"Rate limit exceeded","server_now_ms":1700000000123})"},
      {HttpAnswer{200, R"({"server_now_ms":5})"}, R"({"server_now_ms":1700000000123})"},
      {HttpAnswer{502, "<html>bad gateway</html>", "text/html"}, "<html>bad gateway</html>"},
      {HttpAnswer{200, "[1,2]"}, "[1,2]"},
      {HttpAnswer{500, "not json"}, "not json"},
  };
  // Only JSON object bodies get server_now_ms, placed in sorted key order and replacing any value
  // already there. Arrays, HTML and non-JSON bodies are left untouched.
  for (auto& c : cases) {
    stampServerTime(c.answer, 1700000000123);
    EXPECT_EQ(c.answer.body, c.expectedBody);
  }
}

TEST(ReceiveQuery, ReadsTheCursor) {
  // Unknown fields are ignored, and an empty query gives a zero cursor.
  auto cursor = parseReceiveQuery("since=1700000000&since_id=17&extra=x");
  ASSERT_TRUE(cursor.ok());
  EXPECT_EQ(cursor->since, 1700000000);
  EXPECT_EQ(cursor->sinceId, 17);
  auto empty = parseReceiveQuery("");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->since, 0);
  EXPECT_EQ(empty->sinceId, 0);
  // A bad since_id names its field, while a bad escape reports the form error instead.
  EXPECT_EQ(parseReceiveQuery("since_id=x").error().message, "invalid since_id");
  EXPECT_EQ(parseReceiveQuery("since=%").error().message, "bad form encoding");
}

}  // namespace
}  // namespace corvane::relay
