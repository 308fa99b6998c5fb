// What a single request can do to the relay's HTTP front end: trailers past the header
// limit (one huge field used to abort the relay), transfer codings a proxy in front may
// frame differently (a request hidden in the body used to run), repeated Host fields.
// Each case goes over a raw connection, then the relay must still serve, and nothing
// hidden in a refused request may have been stored.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ostream>
#include <string>

#include "raw_connection.h"
#include "relay_http.h"
#include "relay_process.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

const std::string kSendLine = "POST /trailmakers/corvane/send.php HTTP/1.1\r\n";
const std::string kForm = "json_payload=" + std::string("%5B%7B%22channel%22%3A%22chat%22%7D%5D");
// A whole second request, posted under another client's token.
const std::string kHidden = kSendLine +
                            "Host: relay\r\nX-Corvane-Client: victim\r\nConnection: close\r\n"
                            "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                            std::to_string(kForm.size()) + "\r\n\r\n" + kForm;

std::string hex(size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

// A chunked post of the form from "alice", closing after its answer, with `trailer`
// (whole field lines) after the last chunk.
std::string chunkedPost(const std::string& coding, const std::string& trailer, const std::string& version = "1.1") {
  return "POST /trailmakers/corvane/send.php HTTP/" + version +
         "\r\nHost: relay\r\nX-Corvane-Client: alice\r\nConnection: close\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nTransfer-Encoding: " +
         coding + "\r\n\r\n" + hex(kForm.size()) + "\r\n" + kForm + "\r\n0\r\n" + trailer + "\r\n";
}

std::string trailerFields(size_t count, size_t valueBytes) {
  std::string fields;
  for (size_t i = 0; i < count; ++i) fields += "X-Pad-" + std::to_string(i) + ": " + std::string(valueBytes, 'p') + "\r\n";
  return fields;
}

// A post from "alice" whose body, as Beast frames a coding it does not know, is empty:
// the hidden request would follow as the next one.
std::string smuggling(const std::string& framing) {
  return kSendLine + "Host: relay\r\nX-Corvane-Client: alice\r\n" + framing + "\r\n" + kHidden;
}

struct FramingCase {
  const char* name;
  std::string request;
  const char* statusLine;  ///< the one answer's status line
  size_t stored;           ///< events the relay stores from it
};

void PrintTo(const FramingCase& c, std::ostream* out) { *out << c.name; }

class RelayFraming : public ::testing::TestWithParam<FramingCase> {};

TEST_P(RelayFraming, OneAnswerThenTheConnectionEndsAndTheRelayServesOn) {
  const FramingCase& c = GetParam();
  RelayProcess relay({"--hold-seconds", "0"});
  RawConnection connection(relay.port());
  ASSERT_TRUE(connection.connected());
  connection.send(c.request);  // may fail part-way once the relay has refused it
  ASSERT_TRUE(connection.closedWithin(20s)) << "still open; received: " << connection.received();
  const std::string& answer = connection.received();
  EXPECT_EQ(answer.rfind(c.statusLine, 0), 0u) << answer;
  EXPECT_EQ(answer.find("HTTP/1.1 ", 1), std::string::npos) << "a second answer: " << answer;

  RelayClient watcher(relay.baseUrl(), "watcher");
  EXPECT_EQ(envelopeOf(watcher.receive(0, 0)).events.size(), c.stored);
  RelayClient bob(relay.baseUrl(), "bob");
  EXPECT_EQ(bob.send(R"([{"channel":"chat"}])").status, 200);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, RelayFraming,
    ::testing::Values(
        FramingCase{"SmallTrailer", chunkedPost("chunked", "X-Checksum: 1\r\n"), "HTTP/1.1 200", 1},
        FramingCase{"ChunkedInCapitals", chunkedPost("Chunked", ""), "HTTP/1.1 200", 1},
        FramingCase{"TrailerValueOf64KiB", chunkedPost("chunked", "X-Pad: " + std::string(65534, 'p') + "\r\n"),
                    "HTTP/1.1 400", 0},
        FramingCase{"SmallTrailerFieldsPastTheHeaderLimit", chunkedPost("chunked", trailerFields(40, 1000)),
                    "HTTP/1.1 400", 0},
        FramingCase{"ChunkedInHttp10", chunkedPost("chunked", "", "1.0"), "HTTP/1.1 400", 0},
        FramingCase{"Identity", smuggling("Transfer-Encoding: identity\r\n"), "HTTP/1.1 400", 0},
        FramingCase{"Gzip", smuggling("Transfer-Encoding: gzip\r\n"), "HTTP/1.1 400", 0},
        FramingCase{"ChunkedThenIdentity", smuggling("Transfer-Encoding: chunked, identity\r\n"), "HTTP/1.1 400", 0},
        FramingCase{"IdentityWithALength", smuggling("Transfer-Encoding: identity\r\nContent-Length: 0\r\n"),
                    "HTTP/1.1 400", 0},
        FramingCase{"TwoHosts", kSendLine + "Host: relay\r\nHost: other\r\nX-Corvane-Client: alice\r\n"
                                "Connection: close\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                                "Content-Length: " + std::to_string(kForm.size()) + "\r\n\r\n" + kForm,
                    "HTTP/1.1 400", 0}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::testing
