// Form and query decoding: what clients send as "json_payload", "since" and "since_id".
#include "relay/form.h"

#include <gtest/gtest.h>

namespace corvane::relay {
namespace {

// One decoding case: decoded holds the expected bytes, or nullopt when decoding must fail.
struct ComponentCase {
  const char* encoded;
  std::optional<std::string> decoded;  ///< nullopt: a bad encoding
};

TEST(FormComponent, DecodesOrRefuses) {
  const ComponentCase cases[] = {
      {"a+b", "a b"},
      {"%5B%7B%22k%22%3A1%7D%5D", "[{\"k\":1}]"},
      {"%2B%2b", "++"},                     // an encoded plus stays a plus, lower-case hex too
      {"[{\"k\":\"x y\"}]", "[{\"k\":\"x y\"}]"},  // unescaped JSON passes through
      {"%E2%82%AC", "\xE2\x82\xAC"},
      {"%00", std::string(1, '\0')},
      {"", ""},
      {"%", std::nullopt},
      {"%4", std::nullopt},
      {"abc%4", std::nullopt},
      {"%zz", std::nullopt},
      {"%4g", std::nullopt},
  };
  // The table covers a plus becoming a space, upper- and lower-case hex, raw JSON passing through,
  // multi-byte and NUL escapes, and escapes that are truncated or not hex.
  for (const auto& c : cases) {
    auto decoded = decodeFormComponent(c.encoded);
    if (c.decoded) {
      ASSERT_TRUE(decoded.ok()) << c.encoded;
      EXPECT_EQ(*decoded, *c.decoded) << c.encoded;
    } else {
      ASSERT_FALSE(decoded.ok()) << c.encoded;
      // Every refusal carries exactly "bad form encoding". parseReceiveQuery reports the same
      // message for a bad escape.
      EXPECT_EQ(decoded.error().message, "bad form encoding");
    }
  }
}

TEST(Form, SplitsFieldsAndKeepsTheFirstOfRepeatedNames) {
  // The query holds an empty field, a name with no "=", a repeated json_payload, an empty name and
  // an empty value. Per the expectations, flag and b give "", the empty name maps to "x", and the
  // second json_payload is dropped.
  auto form = decodeForm("a=1&&json_payload=%5B%5D&flag&json_payload=second&=x&b=");
  ASSERT_TRUE(form.ok());
  EXPECT_EQ(form->find("a"), "1");
  EXPECT_EQ(form->find("json_payload"), "[]");
  EXPECT_EQ(form->find("flag"), "");
  EXPECT_EQ(form->find("b"), "");
  EXPECT_EQ(form->find(""), "x");
  EXPECT_EQ(form->find("missing"), std::nullopt);
}

TEST(Form, ABadEscapeAnywhereFailsTheWholeForm) {
  // A truncated escape in a value and a non-hex escape in a name both fail the whole form, not
  // just their own field.
  EXPECT_FALSE(decodeForm("a=1&json_payload=%5").ok());
  EXPECT_FALSE(decodeForm("na%me=1").ok());
}

TEST(Form, IntegerFields) {
  struct Case {
    const char* query;
    std::optional<int64_t> value;
  } cases[] = {
      {"since=123", 123},
      {"since=-5", -5},
      {"since=%2B7", 7},
      {"since=", 42},   // empty: the fallback
      {"other=1", 42},  // absent: the fallback
      {"since=9223372036854775807", INT64_MAX},
      {"since=9223372036854775808", std::nullopt},
      {"since=1.5", std::nullopt},
      {"since=1e3", std::nullopt},
      {"since=12abc", std::nullopt},
      {"since=+-3", std::nullopt},
      {"since=%20", std::nullopt},
  };
  // Values are decoded before parsing. "%2B7" becomes "+7" and is accepted, while "%20" becomes a
  // lone space and is refused. INT64_MAX parses, but one more overflows and is refused.
  for (const auto& c : cases) {
    auto form = decodeForm(c.query);
    ASSERT_TRUE(form.ok()) << c.query;
    // 42 is returned when since is absent or empty.
    auto value = integerField(*form, "since", 42);
    if (c.value) {
      ASSERT_TRUE(value.ok()) << c.query;
      EXPECT_EQ(*value, *c.value) << c.query;
    } else {
      ASSERT_FALSE(value.ok()) << c.query;
      // The failure message names the field that was read.
      EXPECT_EQ(value.error().message, "invalid since");
    }
  }
}

}  // namespace
}  // namespace corvane::relay
