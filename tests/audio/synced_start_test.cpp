// Where a synced track's output begins: silence for a start still ahead, a skip for a
// start already past, counted from the moment its first byte is heard.
#include <gtest/gtest.h>

#include "audio/pcm.h"
#include "audio/synced_start.h"

namespace corvane {
namespace {

constexpr int64_t kFrame = kFrameBytes;
constexpr int64_t kSecond = int64_t{kOutputRate} * kFrame;
int64_t msBytes(int64_t ms) { return ms * kOutputRate / 1000 * kFrame; }

TEST(SyncedStart, LeadInOrSkipFromTheLeadLeft) {
  struct Case {
    const char* name;
    int64_t length;
    int64_t offset;
    bool loop;
    int64_t leadUs;
    AlignedStart expected;
  };
  const int64_t twoSeconds = 2 * kSecond;
  const Case cases[] = {
      // Called 150 ms early on an output that takes 20 ms: 130 ms of silence, then offset 0.
      {"ahead", twoSeconds, 0, false, 150'000 - 20'000, {msBytes(130), 0}},
      {"ahead, from an offset", twoSeconds, msBytes(500), false, 40'000, {msBytes(40), msBytes(500)}},
      {"exactly on time", twoSeconds, msBytes(500), false, 0, {0, msBytes(500)}},
      // Due 1.5 s ago on an output that takes 20 ms: the data from 1 520 ms.
      {"behind", twoSeconds, 0, false, -1'500'000 - 20'000, {0, msBytes(1520)}},
      {"behind past the end", twoSeconds, msBytes(500), false, -1'600'000, {0, twoSeconds}},
      // A 0.5 s loop due 1.7 s ago at 100 ms: (100 + 1 700) mod 500 = 300 ms.
      {"behind, looping", kSecond / 2, msBytes(100), true, -1'700'000, {0, msBytes(300)}},
      {"sub-frame lead rounds to the nearest frame", twoSeconds, 0, false, 30, {kFrame, 0}},
      {"offset beyond the data is its end", twoSeconds, 3 * kSecond, false, 0, {0, twoSeconds}},
      {"partial frames are dropped", 4003, 6, true, 0, {0, 4}},
      {"empty data", 0, 0, true, -1'000'000, {0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AlignedStart got = alignedStart(c.length, c.offset, c.loop, c.leadUs);
    EXPECT_EQ(got.silenceBytes, c.expected.silenceBytes);
    EXPECT_EQ(got.offsetBytes, c.expected.offsetBytes);
  }
}

}  // namespace
}  // namespace corvane
