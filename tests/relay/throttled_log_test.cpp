// A failure that recurs in a tight loop is logged at most once a second.
#include "relay/throttled_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::relay {
namespace {

using namespace std::chrono_literals;

TEST(ThrottledLog, LogsAtMostOnceASecondAndCountsWhatItHeldBack) {
  std::vector<std::string> lines;
  setLogObserverForTesting([&](std::string_view line) { lines.emplace_back(line); });
  ThrottledLog log;
  ThrottledLog::Clock::time_point start{};
  for (int i = 0; i < 60; ++i) log.log("accept failed: Too many open files", start + 50ms * i);  // 3 s, 20 a second
  setLogObserverForTesting(nullptr);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("accept failed: Too many open files"), std::string::npos);
  EXPECT_EQ(lines[0].find("not logged"), std::string::npos);
  EXPECT_NE(lines[1].find("(19 more like it in the last second not logged)"), std::string::npos) << lines[1];
}

}  // namespace
}  // namespace corvane::relay
