// The mailbox files a mod shares with Corvane: the inbox merge and its filter, the
// state counters, local audio ids, raw message arrays and the clean-up at shutdown.
#include "mailbox/mailbox_files.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// The key text includes its closing quote and the colon, so the search needs the colon right after
// the quote: the table below finds `"last_processed_ts": 100` but not `"last_processed_ts" : 100`.
// A blank after the colon does no harm, because the scan skips every non-digit on its way to the
// number.
constexpr std::string_view kTsKey = "\"last_processed_ts\":";
constexpr std::string_view kEventIdKey = "\"last_processed_event_id\":";

// --- extractJsonValueLong / readInboxCounter --------------------------------

TEST(ExtractJsonValueLong, FindsTheFirstDigitRunAfterTheKey) {
  // One row of the table. A set `value` means the call must succeed with that number; an empty one
  // means it must fail with exactly `error` as its message.
  struct Case {
    const char* name;
    std::string text;
    std::optional<int64_t> value;  // nullopt: an error
    std::string error;
  };
  // The rows fix how the scan works. After the key it skips every character that is not an ASCII
  // digit and takes the first run of digits, wherever that run lies. So "-5" gives 5, a null
  // followed by another key's 42 gives 42, and in `"x", "k2": 9` the 2 inside the next key's name
  // is taken, not the 9. The run stops at the first non-digit, so 12.75 gives 12 and 3e5 gives 3.
  // A run beyond the int64 maximum fails with the parse message rather than wrapping.
  const Case cases[] = {
      {"compact", R"({"last_processed_ts":100})", 100, ""},
      {"space after the colon", R"({"last_processed_ts": 100})", 100, ""},
      {"space before the colon", R"({"last_processed_ts" : 100})", std::nullopt, "key not found"},
      {"key missing", R"({"other": 100})", std::nullopt, "key not found"},
      {"empty text", "", std::nullopt, "key not found"},
      {"minus sign is not part of the run", R"({"last_processed_ts": -5})", 5, ""},
      {"null, then a later number", R"({"last_processed_ts": null, "last_processed_event_id": 42})", 42, ""},
      {"digits inside a later key name", R"({"last_processed_ts": "x", "k2": 9})", 2, ""},
      {"fraction stops the run", R"({"last_processed_ts": 12.75})", 12, ""},
      {"exponent stops the run", R"({"last_processed_ts": 3e5})", 3, ""},
      {"quoted number", R"({"last_processed_ts": "77"})", 77, ""},
      {"leading zeros", R"({"last_processed_ts": 007})", 7, ""},
      {"first occurrence wins", R"({"last_processed_ts": 1, "last_processed_ts": 2})", 1, ""},
      {"non-ASCII digits skipped", "{\"last_processed_ts\": \"\xD9\xA3\", \"n\": 4}", 4, ""},
      {"no digits after the key", R"({"last_processed_ts": null})", std::nullopt, "number not found after key"},
      {"digits only before the key", R"({"a": 5, "last_processed_ts": true})", std::nullopt,
       "number not found after key"},
      {"largest value", R"({"last_processed_ts": 9223372036854775807})", std::numeric_limits<int64_t>::max(), ""},
      {"run too long", R"({"last_processed_ts": 9223372036854775808})", std::nullopt,
       "parsing \"9223372036854775808\": value out of range"},
  };
  // All rows run inside one test, so SCOPED_TRACE adds the row's name to any failure.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = extractJsonValueLong(c.text, kTsKey);
    if (c.value) {
      // If a row that should succeed is refused, the extractor's own reason is printed.
      ASSERT_TRUE(result) << result.error().message;
      EXPECT_EQ(*result, *c.value);
    } else {
      ASSERT_FALSE(result);
      // The message is compared word for word, so any change to the extractor's error texts breaks
      // these rows.
      EXPECT_EQ(result.error().message, c.error);
    }
  }
}

// readInboxCounter turns every failure of the extractor into 0 instead of passing the error on. A
// blank before the colon or a null with no digits after it both give 0. The minus sign is never
// read, so -5 counts as 5. A digit run too long for int64 is clamped to the maximum here, whereas
// the extractor reports it as out of range.
TEST(ReadInboxCounter, TreatsFailuresAndValuesBelowOneAsZero) {
  // Pairs of state text and the counter expected from it. The `x9` row gives 9 because the text is
  // only searched for the key, never parsed as JSON, and the x is skipped like any other
  // non-digit.
  const std::pair<std::string, int64_t> cases[] = {
      {R"({"last_processed_ts": 100})", 100},
      {R"({"last_processed_ts": 0})", 0},
      {R"({"last_processed_ts": -5})", 5},
      {R"({"last_processed_ts" : 100})", 0},
      {R"({"last_processed_ts": null})", 0},
      {"not json at all \"last_processed_ts\":x9", 9},
      {R"({"last_processed_ts": 123456789012345678901234})", std::numeric_limits<int64_t>::max()},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(readInboxCounter(text, kTsKey), expected) << text;
  }
}

// --- shouldKeepInboxEvent ----------------------------------------------------

TEST(ShouldKeepInboxEvent, KeepsOnlyUnreadEvents) {
  // One event's raw JSON text, the three counters a state file would supply (timestamp, bridge
  // event id, local audio id), and whether the event must survive pruning.
  struct Case {
    const char* name;
    std::string event;
    int64_t ts, eventId, audioId;
    bool keep;
  };
  // What the rows show of the rule. Anything but a JSON object is dropped. An event whose channel,
  // trimmed and compared without case, is audio_event or audio_response is judged only by
  // local_audio_event_id and kept when that id is strictly above the audio counter. A text id is
  // trimmed first, and a fraction is cut, so 1000.9 counts as 1000 and is not above 1000. Every
  // other event uses bridge_event_id when it is positive, else server_timestamp, again strictly
  // above its counter. An event with neither number is dropped.
  const Case cases[] = {
      {"array", "[1]", 0, 0, 0, false},
      {"string", R"("text")", 0, 0, 0, false},
      {"number", "5", 0, 0, 0, false},
      {"null", "null", 0, 0, 0, false},
      {"broken JSON", R"({"bridge_event_id": 5)", 0, 0, 0, false},
      {"audio id above the counter", R"({"channel":"audio_event","local_audio_event_id":1000})", 0, 0, 999, true},
      {"audio id at the counter", R"({"channel":"audio_event","local_audio_event_id":1000})", 0, 0, 1000, false},
      {"audio ignores bridge id and timestamp",
       R"({"channel":"audio_event","local_audio_event_id":1000,"bridge_event_id":99,"server_timestamp":99999})", 0,
       0, 1000, false},
      {"audio response uses the audio counter", R"({"channel":"audio_response","local_audio_event_id":5})", 100,
       100, 4, true},
      {"channel ignores case and blanks", R"({"channel":"  Audio_RESPONSE ","local_audio_event_id":5})", 100, 100,
       5, false},
      {"audio without an id", R"({"channel":"audio_event","server_timestamp":500})", 0, 0, 0, false},
      {"audio id as text", R"({"channel":"audio_event","local_audio_event_id":" 1001 "})", 0, 0, 1000, true},
      {"audio id with a fraction truncates", R"({"channel":"audio_event","local_audio_event_id":1000.9})", 0, 0,
       1000, false},
      {"bridge id above the counter", R"({"channel":"chat","bridge_event_id":8})", 0, 7, 0, true},
      {"bridge id at the counter", R"({"channel":"chat","bridge_event_id":7})", 0, 7, 0, false},
      {"positive bridge id decides over the timestamp", R"({"bridge_event_id":7,"server_timestamp":999999})", 0, 7,
       0, false},
      {"bridge id 0 falls back to the timestamp", R"({"bridge_event_id":0,"server_timestamp":50})", 49, 1000, 0,
       true},
      {"timestamp at the counter", R"({"bridge_event_id":0,"server_timestamp":50})", 50, 0, 0, false},
      {"negative bridge id falls back to the timestamp", R"({"bridge_event_id":-3,"server_timestamp":60})", 59, 0, 0,
       true},
      {"neither number", R"({"channel":"chat","text":"hi"})", 0, 0, 0, false},
      {"empty object", "{}", 0, 0, 0, false},
      {"local audio id on another channel is not used", R"({"channel":"chat","local_audio_event_id":5})", 0, 0, 0,
       false},
      {"no channel, bridge id", R"({"bridge_event_id":3})", 0, 2, 0, true},
      {"channel that is a number", R"({"channel":5,"server_timestamp":2})", 1, 0, 0, true},
      {"heartbeat by timestamp", R"({"channel":"corvane_status","server_timestamp":1700000001})", 1700000000, 0, 0,
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The counters are passed in the order timestamp, bridge id, audio id, the same order as the
    // Case fields.
    EXPECT_EQ(shouldKeepInboxEvent(c.event, c.ts, c.eventId, c.audioId), c.keep);
  }
}

// --- mergeIntoInbox ----------------------------------------------------------

class MergeIntoInbox : public ::testing::Test {
 protected:
  // Returns the whole file, so the expectations below compare exact bytes, spacing included.
  std::string inbox() const { return readText(dir_ / "inbox.json"); }
  void writeInbox(const std::string& text) { writeText(dir_ / "inbox.json", text); }
  void writeState(const std::string& text) { writeText(dir_ / "inbox.state.json", text); }
  // Each TEST_F gets a fresh temporary folder, so every test starts without an inbox or a state
  // file.
  void merge(std::string_view payload) { mergeIntoInbox(dir_.path(), payload); }

  TempDir dir_;
};

// Each row writes a state file (or has none) and an inbox, then merges an empty payload. What
// changes is therefore only the pruning of events already held.
TEST_F(MergeIntoInbox, PrunesByTheStateCounters) {
  struct Case {
    const char* name;
    std::optional<std::string> state;  // nullopt: no state file
    std::string inbox;
    std::string expected;
  };
  // The first row, traced: the counters are ts 100 and event id 7. Bridge id 7 is not above 7 and
  // goes, 8 stays, and the event with only a timestamp is judged by it, 101 > 100, so it stays. In
  // the null row the scan reaches past the null and the ts counter takes the 3 of the event-id
  // key, so both counters are 3 and only the 4s stay. The last row shows kept events written
  // compactly while 1.50 and the escapes keep their spelling.
  const Case cases[] = {
      {"timestamp and event counters with a space after each colon",
       R"({"last_processed_ts": 100, "last_processed_event_id": 7})",
       R"([{"bridge_event_id":7},{"bridge_event_id":8},{"server_timestamp":101}])",
       R"([{"bridge_event_id":8},{"server_timestamp":101}])"},
      {"space before the colon counts as 0", R"({"last_processed_ts" : 100})",
       R"([{"server_timestamp":50},{"server_timestamp":0}])", R"([{"server_timestamp":50}])"},
      {"-5 is read as 5", R"({"last_processed_event_id": -5})",
       R"([{"bridge_event_id":5},{"bridge_event_id":6}])", R"([{"bridge_event_id":6}])"},
      {"null takes the later number", R"({"last_processed_ts": null, "last_processed_event_id": 3})",
       R"([{"server_timestamp":3},{"server_timestamp":4},{"bridge_event_id":3},{"bridge_event_id":4}])",
       R"([{"server_timestamp":4},{"bridge_event_id":4}])"},
      {"audio counter", R"({"last_processed_audio_event_id":1000})",
       R"([{"channel":"audio_event","local_audio_event_id":999},{"channel":"audio_event","local_audio_event_id":1001}])",
       R"([{"channel":"audio_event","local_audio_event_id":1001}])"},
      {"no state file keeps every event with a positive number", std::nullopt,
       R"([{"bridge_event_id":1},{"server_timestamp":1},{"text":"none"},{"channel":"audio_event","local_audio_event_id":1}])",
       R"([{"bridge_event_id":1},{"server_timestamp":1},{"channel":"audio_event","local_audio_event_id":1}])"},
      {"state that is not JSON still gives its counters", R"(last "last_processed_event_id":4 garbage)",
       R"([{"bridge_event_id":4},{"bridge_event_id":5}])", R"([{"bridge_event_id":5}])"},
      {"elements that are not objects are dropped", std::nullopt,
       R"([1,"x",null,[{"bridge_event_id":9}],{"bridge_event_id":9}])", R"([{"bridge_event_id":9}])"},
      {"nothing left is written as []", R"({"last_processed_event_id":10})",
       R"([{"bridge_event_id":9},{"bridge_event_id":10}])", "[]"},
      {"inbox that is an object is discarded", std::nullopt, R"({"bridge_event_id":9})", "[]"},
      {"inbox that is not JSON is discarded", std::nullopt, R"([{"bridge_event_id":9})", "[]"},
      {"empty inbox file", std::nullopt, "", "[]"},
      {"kept events keep their spelling and order", std::nullopt,
       " [ {\"z\" : 1.50 , \"bridge_event_id\" : 2 , \"s\" : \"\xC3\xA9\\u00e9\"} ,\n {\"bridge_event_id\":1} ] ",
       "[{\"z\":1.50,\"bridge_event_id\":2,\"s\":\"\xC3\xA9\\u00e9\"},{\"bridge_event_id\":1}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink((dir_ / "inbox.state.json").c_str());
    // The unlink above removes the previous row's state file, so a row without one really has
    // none.
    if (c.state) writeState(*c.state);
    writeInbox(c.inbox);
    // An empty payload adds nothing: the expected text is the old inbox minus what the counters
    // prune.
    merge("[]");
    EXPECT_EQ(inbox(), c.expected);
  }
}

TEST_F(MergeIntoInbox, AppendsNewMessagesAfterTheKeptOnesButNoRelayedEventTwice) {
  writeState(R"({"last_processed_event_id": 5})");
  writeInbox(R"([{"bridge_event_id":5},{"bridge_event_id":6}])");
  // 4 was processed and 6 is held already (both fetched again after a restart); a
  // message without numbers is appended and pruned by the next merge.
  merge(R"([ {"bridge_event_id":4} , {"bridge_event_id":6}, {"text":"no numbers"}, {"bridge_event_id":7},)"
        R"( {"bridge_event_id":7} ])");
  // New messages follow the kept ones in payload order. The second 7 in the same payload is not
  // added, so repeats within one payload are caught as well as repeats of held events.
  EXPECT_EQ(inbox(), R"([{"bridge_event_id":6},{"text":"no numbers"},{"bridge_event_id":7}])");

  // This time the filter also applies to the message without numbers, which has neither a positive
  // bridge id nor a timestamp and goes, while 6 and 7 stay above counter 5.
  merge("[]");
  EXPECT_EQ(inbox(), R"([{"bridge_event_id":6},{"bridge_event_id":7}])");
}

// What an inbox nobody reads keeps: relayed events within the relay's retention by the
// relay's clock, our own messages by ours, and at most the count and bytes of the
// bounds, the oldest going first.
TEST_F(MergeIntoInbox, BoundsDropTheOldestUnread) {
  // Every timestamp below is relative to the wall clock at the test's start, so the 600 s age
  // bound can be met from both sides: an event 610 s old goes, one 590 s old stays.
  const int64_t now = unixSeconds();
  // An event as the relay sends it, with a bridge id and the relay's server timestamp. It is aged
  // by the relay's clock once that clock is known.
  auto relayed = [](int id, int64_t ts) { return fmt::format(R"({{"bridge_event_id":{},"server_timestamp":{}}})", id, ts); };
  // A local audio event. Its timestamp is aged by the local clock, whatever the relay's clock
  // says.
  auto audio = [](int id, int64_t ts) {
    return fmt::format(R"({{"channel":"audio_event","local_audio_event_id":{},"server_timestamp":{}}})", id, ts);
  };
  struct Case {
    const char* name;
    // Given in the rows as {maxAge, count, maxBytes}.
    InboxBounds bounds;
    std::optional<int64_t> relayAhead;  // nullopt: the relay's clock is not known yet
    // `inbox` is the file before the merge, `payload` what the merge brings and `expected` what
    // the file must hold afterwards. Each is a list of raw event texts joined by encodeRawArray.
    std::vector<std::string> inbox, payload, expected;
  };
  // The default bounds, roomy enough that only the bound a row narrows can bite.
  const InboxBounds roomy = kDefaultInboxBounds;
  // The bytes row, traced: every relayed(n, now) has the same size, and an array of two is 1 +
  // size + 1 + size + 1 = 3 + 2·size, exactly the limit. A third event overflows it, so the oldest
  // goes. In the count row, limit 3 with five events drops 1 and 2. In the hour-ahead row the
  // relay clock reads now+3600, so an event stamped now+3600−610 is 610 s old by it and goes.
  const Case cases[] = {
      {"count: the oldest go", {roomy.maxAge, 3, roomy.maxBytes}, 0,
       {relayed(1, now), relayed(2, now), relayed(3, now)}, {relayed(4, now), relayed(5, now)},
       {relayed(3, now), relayed(4, now), relayed(5, now)}},
      {"bytes: as written, brackets and commas included", {roomy.maxAge, 100, 3 + 2 * relayed(1, now).size()}, 0,
       {relayed(1, now), relayed(2, now)}, {relayed(3, now)}, {relayed(2, now), relayed(3, now)}},
      {"one message larger than the bytes leaves the inbox empty", {roomy.maxAge, 100, 10}, 0, {}, {relayed(1, now)},
       {}},
      {"relayed events past the retention by the relay's clock", roomy, 0,
       {relayed(1, now - 610), relayed(2, now - 590)}, {relayed(3, now - 700)}, {relayed(2, now - 590)}},
      {"a relay clock an hour ahead: aged by that clock", roomy, 3600,
       {relayed(1, now + 3600 - 610), relayed(2, now + 3600 - 10)}, {}, {relayed(2, now + 3600 - 10)}},
      {"relay clock unknown: relayed events are not aged", roomy, std::nullopt, {relayed(1, now - 5000)}, {},
       {relayed(1, now - 5000)}},
      {"our own messages by our clock", roomy, 3600, {audio(1, now - 610), audio(2, now - 10)}, {},
       {audio(2, now - 10)}},
      {"an inbox left by an earlier run: nothing twice", roomy, 0, {relayed(1, now), relayed(2, now)},
       {relayed(2, now), relayed(3, now)}, {relayed(1, now), relayed(2, now), relayed(3, now)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bounds are process-wide state, so each row sets its own before merging.
    setInboxBoundsForTesting(c.bounds);
    // Records the relay's time as now plus the row's offset. The forget call returns to the
    // unknown state, in which relayed events are not aged at all.
    if (c.relayAhead) {
      noteRelayClock(now + *c.relayAhead);
    } else {
      forgetRelayClockForTesting();
    }
    writeInbox(json::encodeRawArray(c.inbox));
    merge(json::encodeRawArray(c.payload));
    EXPECT_EQ(inbox(), json::encodeRawArray(c.expected));
  }
  // Puts back the shared bounds and relay clock so that later tests in this process run with the
  // defaults.
  setInboxBoundsForTesting(kDefaultInboxBounds);
  forgetRelayClockForTesting();
}

// With a count bound of 2, dir_ holds two events and gets two more on every merge from the second
// on, so it drops two each time, yet only its first drop is logged. The other folder gets one
// event per merge and first drops on its third merge, which is logged once too. That makes two
// lines, dir_'s first.
TEST_F(MergeIntoInbox, DroppingIsLoggedOncePerInboxUntilTheModReadsAgain) {
  TempDir other;
  setInboxBoundsForTesting({kDefaultInboxBounds.maxAge, 2, kDefaultInboxBounds.maxBytes});
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogObserverForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    // Only the text after the first 20 characters of each line is kept, so the expected lines
    // start at "Receiver:".
    lines.emplace_back(line.substr(20));
  });
  for (int id = 1; id <= 10; ++id) {
    merge(fmt::format(R"([{{"bridge_event_id":{}}},{{"bridge_event_id":{}}}])", 2 * id, 2 * id + 1));
    mergeIntoInbox(other.path(), fmt::format(R"([{{"bridge_event_id":{}}}])", id));
  }
  ASSERT_EQ(lines.size(), 2u);
  // The line quotes the bounds in force: the default age, the count of 2 set above and the default
  // byte bound.
  EXPECT_EQ(lines[0], "Receiver: Dropped 2 unread message(s) from " + (dir_ / "inbox.json") +
                          ": older than 600 s, or beyond 2 messages or 8388608 bytes (no further line until the mod "
                          "reads its inbox).\n");
  EXPECT_NE(lines[1].find(other / "inbox.json"), std::string::npos) << lines[1];
  // After the tenth merge brings 20 and 21, only those two fit the count bound of 2.
  EXPECT_EQ(inbox(), R"([{"bridge_event_id":20},{"bridge_event_id":21}])");

  // The mod reads: the next drop is told again.
  writeState(R"({"last_processed_event_id":20})");
  // The state file just written counts as the mod reading. Counter 20 prunes 20, leaving 21;
  // adding 22 and 23 makes three, so 21 is dropped and, after the read, logged again. The next
  // merge drops 22 without a new line, so the count ends at 3.
  merge(R"([{"bridge_event_id":22},{"bridge_event_id":23}])");
  merge(R"([{"bridge_event_id":24}])");
  // The observer is cleared before the checks, so no later log line can reach `lines` once it is
  // out of scope.
  setLogObserverForTesting(nullptr);
  setInboxBoundsForTesting(kDefaultInboxBounds);
  EXPECT_EQ(lines.size(), 3u);
  EXPECT_EQ(inbox(), R"([{"bridge_event_id":23},{"bridge_event_id":24}])");
}

// Heartbeats are held to kMaxUnreadStatusMessages unread ones, the newest kept, apart from the
// general bounds. The chat events that come with every tenth heartbeat must all stay.
TEST_F(MergeIntoInbox, KeepsOnlyTheNewestUnreadHeartbeatsAndEveryOtherMessage) {
  // A mod that reads nothing (the game is closed) gets a heartbeat a second for hours;
  // older heartbeats make room, messages from the relay and local audio all stay.
  const size_t heartbeats = kMaxUnreadStatusMessages + 40;
  // Holds ids 10, 20, …, which must all survive, in order.
  std::vector<int64_t> sentChatIds;
  for (size_t i = 1; i <= heartbeats; ++i) {
    std::string payload = fmt::format(R"([{{"channel":"corvane_status","server_timestamp":{}}}])", i);
    // Here the heartbeat's channel is spelt in mixed case, so the cap only comes out right if the
    // channel is matched without regard to case.
    if (i % 10 == 0) {
      sentChatIds.push_back(static_cast<int64_t>(i));
      payload = fmt::format(R"([{{"channel":"chat","bridge_event_id":{}}},{{"channel":"Corvane_Status","server_timestamp":{}}}])", i, i);
    }
    merge(payload);
  }
  auto events = json::parse(inbox());
  ASSERT_TRUE(events && events->is_array());
  std::vector<int64_t> statusTimes;
  std::vector<int64_t> chatIds;
  // Every event that is not chat is a heartbeat here, so its timestamp goes into statusTimes in
  // inbox order.
  for (const auto& event : *events) {
    if (event["channel"] == "chat") {
      chatIds.push_back(event["bridge_event_id"].get<int64_t>());
    } else {
      statusTimes.push_back(event["server_timestamp"].get<int64_t>());
    }
  }
  std::vector<int64_t> newest;
  // heartbeats is the cap plus 40, so the expected timestamps run from 41 to heartbeats: the 40
  // oldest made room.
  for (size_t i = heartbeats - kMaxUnreadStatusMessages + 1; i <= heartbeats; ++i) newest.push_back(static_cast<int64_t>(i));
  EXPECT_EQ(statusTimes, newest);
  EXPECT_EQ(chatIds, sentChatIds);

  // Once the mod reads, the heartbeats it has seen go as before.
  writeState(fmt::format(R"({{"last_processed_ts": {}, "last_processed_event_id": {}}})", heartbeats, heartbeats));
  // Both counters equal the last timestamp and the last id, so every heartbeat and every chat id
  // (at most heartbeats) is at or below them and nothing is left.
  merge("[]");
  EXPECT_EQ(inbox(), "[]");
}

TEST_F(MergeIntoInbox, CreatesTheInboxWhenMissing) {
  merge(R"([{"channel":"chat","bridge_event_id":1}])");
  EXPECT_EQ(inbox(), R"([{"channel":"chat","bridge_event_id":1}])");
  // The merge writes through inbox.json.tmp and then replaces the inbox, as the failure tests
  // below show. After a success no temporary file may remain.
  EXPECT_FALSE(pathExists(dir_ / "inbox.json.tmp"));
}

// None of these decodes to a single JSON array: an object, an empty string, a cut-off array, null,
// and two arrays in a row. Each adds nothing, yet pruning still runs: counter 1 drops event 1 and
// event 2 stays.
TEST_F(MergeIntoInbox, APayloadThatIsNotAnArrayAddsNothingButStillPrunes) {
  const std::string payloads[] = {R"({"bridge_event_id":9})", "", "[1,", "null", "[1] [2]"};
  for (const auto& payload : payloads) {
    SCOPED_TRACE(payload);
    // The state and the inbox are rewritten for every payload, so each row starts from the same
    // two events.
    writeState(R"({"last_processed_event_id":1})");
    writeInbox(R"([{"bridge_event_id":1},{"bridge_event_id":2}])");
    merge(payload);
    EXPECT_EQ(inbox(), R"([{"bridge_event_id":2}])");
  }
}

TEST_F(MergeIntoInbox, InboxThatIsAnObjectIsReplacedByTheNewMessages) {
  // An object where an array belongs is thrown away whole, "note" included. The merge then writes
  // only the payload's events.
  writeInbox(R"({"bridge_event_id":3,"note":"not an array"})");
  merge(R"([{"bridge_event_id":4}])");
  EXPECT_EQ(inbox(), R"([{"bridge_event_id":4}])");
}

TEST_F(MergeIntoInbox, WritesMessagesCompactlyWithHtmlCharactersEscaped) {
  merge("[ {\"bridge_event_id\" : 1 , \"text\" : \"<b>Tom & Jerry</b>\" , \"sep\" : \"a\xE2\x80\xA8" "b\","
        " \"n\" : 1.0E2 , \"esc\" : \"\\u003c\\n\" } ]");
  EXPECT_EQ(inbox(),
            R"([{"bridge_event_id":1,"text":"\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e","sep":"a\u2028b","n":1.0E2,"esc":"\u003c\n"}])");
}

TEST_F(MergeIntoInbox, AnEventWithoutNumbersIsDroppedByTheNextMerge) {
  // A message with neither a bridge id nor a timestamp survives the merge that brings it. The next
  // merge applies the filter to it and drops it.
  merge(R"([{"channel":"broadcast","text":"hello"}])");
  EXPECT_EQ(inbox(), R"([{"channel":"broadcast","text":"hello"}])");
  merge("[]");
  EXPECT_EQ(inbox(), "[]");
}

TEST_F(MergeIntoInbox, UnreadableStateFileCountsAsZero) {
  // A folder where the state file belongs cannot be read as a file. Every counter is then 0, so
  // each event with a positive number is kept.
  ASSERT_EQ(::mkdir((dir_ / "inbox.state.json").c_str(), 0755), 0);
  writeInbox(R"([{"bridge_event_id":1},{"server_timestamp":1}])");
  merge("[]");
  EXPECT_EQ(inbox(), R"([{"bridge_event_id":1},{"server_timestamp":1}])");
}

TEST_F(MergeIntoInbox, AFailedTempWriteIsLoggedAndLeavesTheInboxAlone) {
  writeInbox(R"([{"bridge_event_id":1}])");
  // A folder named inbox.json.tmp makes opening the temporary file fail. The inbox must keep its
  // old content, without event 2.
  ASSERT_EQ(::mkdir((dir_ / "inbox.json.tmp").c_str(), 0755), 0);
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogObserverForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line);
  });
  merge(R"([{"bridge_event_id":2}])");
  setLogObserverForTesting(nullptr);

  EXPECT_EQ(inbox(), R"([{"bridge_event_id":1}])");
  ASSERT_EQ(lines.size(), 1u);
  const std::string expectedStart = "Receiver: Failed to write temp inbox: open " + (dir_ / "inbox.json.tmp");
  EXPECT_NE(lines[0].find(expectedStart), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].back(), '\n');
  // The line ends in a newline and holds no other, so the error text carries no line break of its
  // own.
  EXPECT_EQ(lines[0].find('\n'), lines[0].size() - 1) << "one line only";
}

// The temporary file can be written, but replacing a folder with it fails. Three merges log that
// failure only once, and the temporary file is removed each time.
TEST_F(MergeIntoInbox, AnInboxThatIsAFolderIsLoggedOnceUntilItChanges) {
  const std::string inboxPath = dir_ / "inbox.json";
  ASSERT_EQ(::mkdir(inboxPath.c_str(), 0755), 0);
  std::mutex linesMutex;
  std::vector<std::string> lines;
  setLogObserverForTesting([&](std::string_view line) {
    std::lock_guard lock(linesMutex);
    lines.emplace_back(line.substr(20));
  });
  const std::string failure = "Receiver: Failed to replace inbox " + inboxPath + ": Is a directory\n";
  for (int i = 0; i < 3; ++i) merge(R"([{"bridge_event_id":2}])");
  EXPECT_EQ(lines, std::vector<std::string>{failure});
  EXPECT_EQ(::access((dir_ / "inbox.json.tmp").c_str(), F_OK), -1) << "no temporary file is left behind";

  // Once the folder is gone the inbox is written again, and a new fault is logged anew.
  ASSERT_EQ(::rmdir(inboxPath.c_str()), 0);
  // Event 2 never got in, so after the folder goes the inbox holds just event 3. This success
  // re-arms the log: a new folder is logged once more over the two merges that follow.
  merge(R"([{"bridge_event_id":3}])");
  EXPECT_EQ(inbox(), R"([{"bridge_event_id":3}])");
  ASSERT_EQ(::unlink(inboxPath.c_str()), 0);
  ASSERT_EQ(::mkdir(inboxPath.c_str(), 0755), 0);
  merge("[]");
  merge("[]");
  setLogObserverForTesting(nullptr);
  EXPECT_EQ(lines, (std::vector<std::string>{failure, failure}));
}

TEST_F(MergeIntoInbox, CreatesTheInboxWithMode0644) {
  // The umask is process-wide, so it is set to 022 only around the merge and restored at once.
  mode_t previous = ::umask(022);
  merge(R"([{"bridge_event_id":1}])");
  ::umask(previous);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "inbox.json").c_str(), &st), 0);
  // Only the permission bits are compared; the file-type bits are masked out.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// An empty folder name must not fall back to the current directory. The test changes into dir_ so
// that any write relative to "" would show up there, for both the merge and the enqueue.
TEST_F(MergeIntoInbox, AnEmptyFolderNameWritesNothing) {
  char previous[4096];
  ASSERT_NE(::getcwd(previous, sizeof previous), nullptr);
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);
  mergeIntoInbox("", R"([{"bridge_event_id":1}])");
  enqueueLocalAudioMessage("", json::Value::object({{"channel", "audio_event"}}));
  ASSERT_EQ(::chdir(previous), 0);
  EXPECT_FALSE(pathExists(dir_ / "inbox.json"));
  EXPECT_FALSE(pathExists(dir_ / "inbox.json.tmp"));
}

// --- enqueueLocalAudioMessage / nextLocalAudioEventID -------------------------

TEST_F(MergeIntoInbox, LocalAudioMessagesAreStampedAndPrunedByTheAudioCounter) {
  // The -1 id and the text timestamp are replaced on enqueue, as the checks below show: each id is
  // a fresh one above firstId, and each stamp is a number between before and after.
  json::Value message = json::Value::object({{"channel", "audio_event"},
                                             {"event", "ended"},
                                             {"id", "music<1>"},
                                             {"local_audio_event_id", -1},
                                             {"server_timestamp", "old"}});
  // before and after bracket the two enqueues, so each stamped second must fall between them.
  const int64_t before = unixSeconds();
  // Taken before the enqueues, so every id they stamp must be strictly greater.
  const int64_t firstId = nextLocalAudioEventID();
  enqueueLocalAudioMessage(dir_.path(), message);
  enqueueLocalAudioMessage(dir_.path(), message);
  const int64_t after = unixSeconds();

  auto events = json::decodeRawArray(inbox());
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  std::vector<int64_t> ids;
  for (const auto& text : *events) {
    auto event = json::parse(text);
    ASSERT_TRUE(event);
    // Keys come out in sorted order, strings HTML-safe.
    EXPECT_EQ(text.rfind(R"({"channel":"audio_event","event":"ended","id":"music\u003c1\u003e","local_audio_event_id":)", 0),
              0u)
        << text;
    // The id must be a JSON integer, neither a string nor a float, to be compared with the audio
    // counter.
    ASSERT_TRUE((*event)["local_audio_event_id"].is_number_integer());
    ids.push_back((*event)["local_audio_event_id"].get<int64_t>());
    int64_t stamped = (*event)["server_timestamp"].get<int64_t>();
    EXPECT_GE(stamped, before);
    EXPECT_LE(stamped, after);
  }
  EXPECT_GT(ids[0], firstId);
  EXPECT_GT(ids[1], ids[0]);

  // The mod confirms the first message: the next merge drops it.
  writeState(R"({"last_processed_audio_event_id": )" + std::to_string(ids[0]) + "}");
  // The audio counter equals the first id, which is therefore not above it and goes. The second id
  // is above it and stays.
  merge("[]");
  auto left = json::decodeRawArray(inbox());
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u);
  EXPECT_NE((*left)[0].find(std::to_string(ids[1])), std::string::npos);
}

TEST_F(MergeIntoInbox, OnlyObjectsAreEnqueued) {
  // Neither a null value nor an array is an object, so nothing is enqueued and no inbox file is
  // created.
  enqueueLocalAudioMessage(dir_.path(), json::Value());
  enqueueLocalAudioMessage(dir_.path(), json::Value::array({1}));
  EXPECT_FALSE(pathExists(dir_ / "inbox.json"));
}

// The id is the clock reading unless that is not above the last id, in which case it is last+1.
// Traced: t gives t, t again gives t+1, t−50 gives t+2, t+10 jumps to t+10, and the real clock, an
// hour behind, gives t+11. Starting an hour ahead keeps every earlier id of this process below t.
TEST(NextLocalAudioEventID, SameMillisecondGivesConsecutiveIds) {
  // A clock reading well ahead of every id handed out so far.
  const int64_t t = unixMillis() + 3'600'000;
  EXPECT_EQ(nextLocalAudioEventID(t), t);
  EXPECT_EQ(nextLocalAudioEventID(t), t + 1);
  EXPECT_EQ(nextLocalAudioEventID(t - 50), t + 2);
  EXPECT_EQ(nextLocalAudioEventID(t + 10), t + 10);
  EXPECT_EQ(nextLocalAudioEventID(), t + 11);
}

TEST(NextLocalAudioEventID, FollowsTheWallClock) {
  // previous starts from a real id, so the first comparison in the loop already checks that ids
  // increase.
  int64_t previous = nextLocalAudioEventID();
  for (int i = 0; i < 1000; ++i) {
    const int64_t before = unixMillis();
    const int64_t id = nextLocalAudioEventID();
    EXPECT_GT(id, previous);
    // Either the clock reading itself or one past the previous id.
    EXPECT_TRUE(id >= before || id == previous + 1) << id << " " << before << " " << previous;
    previous = id;
  }
}

// --- marshalRawMessages ------------------------------------------------------

TEST(MarshalRawMessages, WritesACompactArrayOrEmptyOnFailure) {
  // Each input is one raw JSON text. When all are valid they form a compact array with numbers
  // spelt as given (2.50) and <, & and > escaped. If any one is invalid, including an empty text
  // or two values such as "1 2", the whole result is "[]" rather than that element being skipped.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "[]"},
      {{R"({"a":1})"}, R"([{"a":1}])"},
      {{R"( { "a" : "<&>" } )", " 2.50 ", "\"x\"", "null"}, R"([{"a":"\u003c\u0026\u003e"},2.50,"x",null])"},
      {{R"({"a":1})", R"({"a":)"}, "[]"},
      {{""}, "[]"},
      {{"1 2"}, "[]"},
  };
  for (const auto& [messages, expected] : cases) {
    EXPECT_EQ(marshalRawMessages(messages), expected);
  }
}

// --- cleanupInboxOutbox ------------------------------------------------------

TEST(CleanupInboxOutbox, DeletesTheThreeMailboxFilesOfEveryMod) {
  TempDir first;
  TempDir second;
  for (const auto* dir : {&first, &second}) {
    // audio_sync_session.json is written as well, so the test can check that the cleanup leaves it
    // in place.
    for (const char* name : {"inbox.json", "inbox.state.json", "outbox.json", "audio_sync_session.json"}) {
      writeText(*dir / name, "[]");
    }
  }
  ::unlink((second / "inbox.state.json").c_str());  // a missing file is no failure
  // The entries with empty paths and with a folder that does not exist must be passed over without
  // stopping the cleanup: "two" comes after "empty" and must still be cleaned.
  std::vector<MonitoredMod> mods = {{"one", first.path(), first.path()},
                                    {"empty", "", ""},
                                    {"two", second.path(), second.path()},
                                    {"gone", "/nonexistent", "/nonexistent/corvane-test"}};
  cleanupInboxOutbox(mods);
  for (const auto* dir : {&first, &second}) {
    EXPECT_FALSE(pathExists(*dir / "inbox.json"));
    EXPECT_FALSE(pathExists(*dir / "inbox.state.json"));
    EXPECT_FALSE(pathExists(*dir / "outbox.json"));
    // Only inbox.json, inbox.state.json and outbox.json are removed; the session marker stays.
    EXPECT_TRUE(pathExists(*dir / "audio_sync_session.json"));
  }
}

}  // namespace
}  // namespace corvane
