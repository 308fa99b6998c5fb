// The relay's checks on single messages: what no client could decode, and which
// channels only the relay itself may use.
#include "relay/message_checks.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

// Builds `levels` opening brackets followed by as many closing ones, so nested(3) is "[[[]]]" with
// a depth of exactly 3; the cases put the refusal between depths 64 and 65.
std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(UndecodableReason, FindsWhatClientsCannotDecodeAndNothingElse) {
  const struct {
    std::string message;
    bool refused;
  } cases[] = {
      {"1e308", false},
      {"-1e309", true},
      {"1E999", true},
      {"1e-999", false},  // underflows to zero: decodable
      {"[0.5,-0,12345678901234567890]", false},
      {R"({"1e999":"1e999"})", false},  // only in strings
      {"\"\xe2\x82\xac\xf0\x9f\x8e\xb5\"", false},
      {"\"\xf4\x8f\xbf\xbf\"", false},  // U+10FFFF
      {"\"\xf4\x90\x80\x80\"", true},   // beyond U+10FFFF
      {"\"\xe0\x9f\xbf\"", true},       // overlong
      {"\"\xed\xbf\xbf\"", true},       // surrogate
      {"\"\x80\"", true},
      {"\"\xe2\x82\"", true},
      {R"("\ud800 escaped stays text")", false},
      {nested(64), false},
      {nested(65), true},
      {"[" + nested(63) + "," + nested(63) + "]", false},
      {"{\"a\":" + nested(63) + "}", false},
      {"{\"a\":" + nested(64) + "}", true},
  };
  // Only the first 40 characters are printed on failure, so the long nested cases stay readable.
  for (const auto& c : cases) {
    EXPECT_EQ(undecodableReason(c.message).has_value(), c.refused) << c.message.substr(0, 40);
  }
}

TEST(ReservedChannelOf, ComparesTrimmedAndIgnoringCase) {
  const struct {
    const char* message;
    std::optional<std::string> channel;
  } cases[] = {
      {R"({"channel":"service_response"})", "service_response"},
      {R"({"channel":"  SERVICE_RESPONSE\n"})", "service_response"},
      {R"({"CHANNEL":"Audio_Session_Event"})", "audio_session_event"},
      {R"({"channel":"audio_response"})", "audio_response"},
      {R"({"channel":"audio_event"})", "audio_event"},
      {R"({"channel":"corvane_status"})", "corvane_status"},
      {R"({"\u0063hannel":"corvane_\u0073tatus"})", "corvane_status"},
      {R"({"channel":"chat","text":"service_response"})", std::nullopt},
      {R"({"channel":"service_request"})", std::nullopt},
      {R"({"channel":"audio_command"})", std::nullopt},
      {R"({"channel":"service_responses"})", std::nullopt},
      {R"({"kind":"service_response"})", std::nullopt},
      {R"(["channel","service_response"])", std::nullopt},
      {R"("service_response")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(reservedChannelOf(c.message), c.channel) << c.message;
}

}  // namespace
}  // namespace corvane::relay
