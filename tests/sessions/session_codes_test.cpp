/*
 * Checks that session codes normalise to two upper-case groups of five letters joined by a hyphen,
 * with spaces and hyphens dropped. Anything other than exactly ten letters normalises to empty.
 * Modes are trimmed and lower-cased.
 */
#include "sessions/session_codes.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(SessionCodes, NormaliseToTwoGroupsOfFiveOrNothing) {
  struct Case {
    const char* typed;
    const char* normal;
  } cases[] = {
      {"abcdefghij", "ABCDE-FGHIJ"},
      {"a-b-c-d-e-f-g-h-i-j", "ABCDE-FGHIJ"},
      {"  ab cde-fg hij ", "ABCDE-FGHIJ"},
      {"ABCDE-FGHI", ""},
      {"ABCDE-FGHIJK", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeSessionCode(c.typed), c.normal) << c.typed;
}

TEST(SessionCodes, OneSpellingForEveryComparison) {
  EXPECT_TRUE(sameSessionCode("abcde-fghij", "ABCDEFGHIJ"));
  EXPECT_TRUE(sameSessionCode(" ab cde fghij", "ABCDE-FGHIJ"));
  EXPECT_FALSE(sameSessionCode("ABCDE-FGHIJ", "ABCDE-FGHIK"));
  EXPECT_EQ(normalizeSessionMode(" HOST "), "host");
  EXPECT_EQ(normalizeSessionMode("Client"), "client");
  // Only host and client are modes; any other text gives empty.
  EXPECT_EQ(normalizeSessionMode("guest"), "");
}

}  // namespace
}  // namespace corvane
