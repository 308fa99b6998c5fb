// The receive cursor kept beside the executable: written whole and atomically, resumed
// only when it belongs to the same relay and is younger than the relay's retention.
#include "mailbox/receive_cursor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

constexpr std::string_view kRelay = "http://127.0.0.1:38474";
// Fixed clock for every load; the first table shows that a cursor saved 599 seconds before it is
// resumed, one saved 600 seconds before is TooOld, and one dated after it is also TooOld.
constexpr int64_t kNow = 1800000000;

TEST(ReceiveCursorFile, SavedCursorIsResumedOnlyWhenItMayBe) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nullopt: saved by saveReceiveCursor at `savedAt`
    int64_t savedAt;
    std::string_view relay;
    SavedCursorProblem problem;
  };
  // Cases with no file text are written through saveReceiveCursor itself, so the relay, age and
  // round-trip checks use the real file format; the rest are hand-written files that must be
  // rejected.
  const Case cases[] = {
      {"saved a minute ago", std::nullopt, kNow - 60, kRelay, SavedCursorProblem::None},
      {"saved just under the retention ago", std::nullopt, kNow - 599, kRelay, SavedCursorProblem::None},
      {"saved the retention ago", std::nullopt, kNow - 600, kRelay, SavedCursorProblem::TooOld},
      {"saved an hour ahead of this clock", std::nullopt, kNow + 3600, kRelay, SavedCursorProblem::TooOld},
      {"another relay", std::nullopt, kNow - 60, "http://127.0.0.1:1", SavedCursorProblem::OtherRelay},
      {"not JSON", "since=5", kNow, kRelay, SavedCursorProblem::Unreadable},
      {"a key missing", R"({"since":1,"since_id":2,"relay_url":"http://127.0.0.1:38474"})", kNow, kRelay,
       SavedCursorProblem::Unreadable},
      {"a number as text", R"({"since":"1","since_id":2,"relay_url":"http://127.0.0.1:38474","saved_at":1800000000})",
       kNow, kRelay, SavedCursorProblem::Unreadable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "corvane_receive_cursor.json";
    if (c.file) {
      writeText(path, *c.file);
    } else {
      // A false result from saveReceiveCursor means the save succeeded.
      ASSERT_FALSE(saveReceiveCursor(path, ReceiveCursor{1799999000, 4242}, kRelay, c.savedAt));
    }
    LoadedReceiveCursor loaded = loadReceiveCursor(path, c.relay, kNow);
    EXPECT_EQ(loaded.problem, c.problem) << loaded.detail;
    // A cursor comes back exactly when the problem is None; every rejected file yields none.
    EXPECT_EQ(loaded.cursor.has_value(), c.problem == SavedCursorProblem::None);
    if (loaded.cursor) {
      EXPECT_EQ(*loaded.cursor, (ReceiveCursor{1799999000, 4242}));
    }
  }
}

TEST(ReceiveCursorFile, IsWrittenWholeAndReadOnlyWhenRegular) {
  TempDir dir;
  const std::string path = dir / "corvane_receive_cursor.json";
  EXPECT_EQ(loadReceiveCursor(path, kRelay, kNow).problem, SavedCursorProblem::Missing);

  ASSERT_FALSE(saveReceiveCursor(path, ReceiveCursor{10, 20}, kRelay, kNow));
  // The file holds one compact JSON object whose keys come out in alphabetical order.
  EXPECT_EQ(readText(path), R"({"relay_url":"http://127.0.0.1:38474","saved_at":1800000000,"since":10,"since_id":20})");
  // The sibling .tmp file is gone once saveReceiveCursor returns.
  EXPECT_NE(::access((dir / "corvane_receive_cursor.json.tmp").c_str(), F_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared, so file-type bits in st_mode do not matter.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // A FIFO in its place is refused at once instead of blocking the start.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // The FIFO reports Unreadable, not Missing, even though no regular file exists at the path.
  EXPECT_EQ(loadReceiveCursor(path, kRelay, kNow).problem, SavedCursorProblem::Unreadable);
}

}  // namespace
}  // namespace corvane
