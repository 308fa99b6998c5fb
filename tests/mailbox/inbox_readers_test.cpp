// Telling a mod's reads of its inbox from Corvane's own work in the folder: merges
// never open "inbox.json", their one read of an inbox someone else changed is not a
// reader's, and the counters of "inbox.state.json" are read again whenever the mod
// rewrote it, however quickly.
#include "mailbox/inbox_readers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "mailbox/mailbox_files.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// A heartbeat-like message stamped `ts`.
std::string statusAt(int64_t ts) {
  return R"([{"channel":"corvane_status","server_timestamp":)" + std::to_string(ts) + "}]";
}

class InboxReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = InboxReaderWatch::open({mod_.path(), other_.path()});
    ASSERT_TRUE(opened) << opened.error().message;
    watch_.emplace(std::move(*opened));
    ASSERT_TRUE(watch_->watched(0));
    ASSERT_TRUE(watch_->firstWatchFailure().empty());
  }
  std::string inboxPath() const { return mod_ / "inbox.json"; }
  void merge(std::string_view payload) { mergeIntoInbox(mod_.path(), payload); }

  TempDir mod_;
  TempDir other_;
  std::optional<InboxReaderWatch> watch_;
};

TEST_F(InboxReaders, MergesAreNoReadersButEveryOpenOfTheInboxIs) {
  writeText(mod_ / "inbox.state.json", R"({"last_processed_ts":5})");
  for (int64_t ts = 10; ts < 15; ++ts) merge(statusAt(ts));
  EXPECT_EQ(watch_->takeOpened(), std::vector<size_t>{}) << "merges, their temporary file and the state file";

  EXPECT_NE(readText(inboxPath()).find("\"server_timestamp\":14"), std::string::npos);
  EXPECT_EQ(watch_->takeOpened(), std::vector<size_t>{0});
  EXPECT_EQ(watch_->takeOpened(), std::vector<size_t>{}) << "each open is told once";

  // Looking at the file, or at its folder, is not reading it.
  struct stat st {};
  ASSERT_EQ(::stat(inboxPath().c_str(), &st), 0);
  ASSERT_EQ(::access(inboxPath().c_str(), R_OK), 0);
  EXPECT_EQ(watch_->takeOpened(), std::vector<size_t>{});

  readText(other_ / "inbox.json");  // missing: no open
  writeText(other_ / "inbox.json", "[]");
  readText(other_ / "inbox.json");
  EXPECT_EQ(watch_->takeOpened(), std::vector<size_t>{1});
}

TEST_F(InboxReaders, AnInboxChangedBySomeoneElseIsReadAgainWithoutCountingAsAReader) {
  merge(statusAt(10));
  // Replaced by another file, and rewritten in place: the merge keeps what each holds.
  const struct {
    const char* name;
    bool inPlace;
  } cases[] = {{"replaced", false}, {"rewritten in place", true}};
  int64_t id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string foreign = R"([{"bridge_event_id":)" + std::to_string(id) + "}]";
    if (c.inPlace) {
      writeText(inboxPath(), foreign);
    } else {
      writeText(mod_ / "elsewhere.json", foreign);
      ASSERT_EQ(::rename((mod_ / "elsewhere.json").c_str(), inboxPath().c_str()), 0);
    }
    watch_->takeOpened();  // whoever wrote it
    merge(statusAt(11));
    EXPECT_EQ(watch_->takeOpened(), std::vector<size_t>{}) << "the merge's own read";
    const std::string inbox = readText(inboxPath());
    EXPECT_NE(inbox.find(R"("bridge_event_id":)" + std::to_string(id)), std::string::npos) << inbox;
    EXPECT_NE(inbox.find("\"server_timestamp\":11"), std::string::npos) << inbox;
    watch_->takeOpened();
    ++id;
  }
}

TEST(InboxStateCounters, AMergeAfterTheModRewroteItsStateStillPrunesByTheNewCounters) {
  // The same size each time, so only the file's times and inode tell the versions
  // apart; "settled" first backdates the file beyond the moment a rewrite could hide in.
  const struct {
    const char* name;
    bool settled;
    bool inPlace;
  } cases[] = {
      {"rewritten in place at once", false, true},
      {"replaced at once", false, false},
      {"rewritten in place after it settled, its modification time put back", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir mod;
    const std::string state = mod / "inbox.state.json";
    auto writeState = [&](int64_t ts) {
      const std::string text = R"({"last_processed_ts":)" + std::to_string(ts) + "}";
      if (c.inPlace) {
        writeText(state, text);
      } else {
        writeText(state + ".new", text);
        ASSERT_EQ(::rename((state + ".new").c_str(), state.c_str()), 0);
      }
    };
    const timespec longAgo[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    mergeIntoInbox(mod.path(), R"([{"channel":"corvane_status","server_timestamp":1000000001},)"
                               R"({"channel":"corvane_status","server_timestamp":1000000002},)"
                               R"({"channel":"corvane_status","server_timestamp":1000000003}])");
    writeState(1'000'000'001);
    if (c.settled) {
      ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), longAgo, 0), 0);
    }
    mergeIntoInbox(mod.path(), "[]");
    mergeIntoInbox(mod.path(), "[]");  // what it read is remembered now, when settled
    EXPECT_EQ(readText(mod / "inbox.json"), R"([{"channel":"corvane_status","server_timestamp":1000000002},)"
                                            R"({"channel":"corvane_status","server_timestamp":1000000003}])");

    writeState(1'000'000'002);
    if (c.settled) {
      ASSERT_EQ(::utimensat(AT_FDCWD, state.c_str(), longAgo, 0), 0);
    }
    mergeIntoInbox(mod.path(), "[]");
    EXPECT_EQ(readText(mod / "inbox.json"), R"([{"channel":"corvane_status","server_timestamp":1000000003}])");

    ASSERT_EQ(::unlink(state.c_str()), 0);  // gone: every counter is 0 again
    mergeIntoInbox(mod.path(), statusAt(1'000'000'001));
    EXPECT_EQ(readText(mod / "inbox.json"), R"([{"channel":"corvane_status","server_timestamp":1000000003},)"
                                            R"({"channel":"corvane_status","server_timestamp":1000000001}])");
  }
}

}  // namespace
}  // namespace corvane
