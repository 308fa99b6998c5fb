// The client token file and the runtime instance id.
#include "app/client_identity.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <set>

#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// Returns only the permission bits; if stat fails, st stays zeroed and the result is 0, so any
// mode check then fails.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // Masking with 0777 drops the file type and the setuid, setgid and sticky bits, so 0600 means
  // owner read and write only.
  return st.st_mode & 0777;
}

TEST(ClientTokenTest, CreatesSecretTokenOnceAndKeepsIt) {
  TempDir dir;
  const std::string path = dir / ".corvane.client";
  auto first = loadOrCreateClientTokenAt(path);
  ASSERT_TRUE(first);
  EXPECT_TRUE(std::regex_match(*first, std::regex("[0-9a-f]{64}")));
  // The file holds exactly the token, so a trailing newline would fail this comparison.
  EXPECT_EQ(readText(path), *first);  // no newline
  EXPECT_EQ(modeOf(path), 0600u);

  // The file now exists, so this call must read it back rather than make a new token.
  auto second = loadOrCreateClientTokenAt(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, *first);
}

TEST(ClientTokenTest, ReadsTrimmedTextAndReplacesBlankFiles) {
  struct Case {
    std::string content;
    std::string expected;  // empty: a new random token
  } cases[] = {
      {"my-token\n", "my-token"},
      {"  spaced token \t\n", "spaced token"},
      {"", ""},
      {" \n\t ", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    TempDir dir;
    const std::string path = dir / ".corvane.client";
    writeText(path, c.content);
    auto token = loadOrCreateClientTokenAt(path);
    ASSERT_TRUE(token);
    // Empty and whitespace-only files count as missing: a fresh token is written in their place
    // with mode 0600.
    if (c.expected.empty()) {
      EXPECT_TRUE(std::regex_match(*token, std::regex("[0-9a-f]{64}")));
      EXPECT_EQ(readText(path), *token);
      EXPECT_EQ(modeOf(path), 0600u);
    } else {
      EXPECT_EQ(*token, c.expected);
      EXPECT_EQ(readText(path), c.content);  // an existing token is not rewritten
    }
  }
}

TEST(ClientTokenTest, UnwritableFolderIsAnError) {
  auto token = loadOrCreateClientTokenAt("/nonexistent-folder/.corvane.client");
  ASSERT_FALSE(token);
  // The error carries the system's text for the missing folder.
  EXPECT_NE(token.error().message.find("No such file or directory"), std::string::npos);
}

TEST(RuntimeInstanceIdTest, IsFreshSixteenHexDigitsEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    std::string id = generateRuntimeInstanceID();
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  // A repeated id would shrink the set below 100.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace corvane
