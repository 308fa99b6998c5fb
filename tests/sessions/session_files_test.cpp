/*
 * Tests reading and writing of the session config, status and audio restore marker files: exact
 * encoded text, 0644 permissions, no temporary file left after a write, and a whole file under
 * concurrent writes. Reads must give defaults on malformed input, normalise the marker's code and
 * mod, and delete a marker only when it is stale. Further cases make symlinks to devices, FIFOs,
 * folders and sparse huge files at the read path. Each is read on a side thread with a timeout,
 * and an observer counts log lines to check that each fault is logged once until a good file
 * replaces it.
 */
#include "sessions/session_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/log.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

// Only the permission bits are kept, so the result compares directly with 0644.
mode_t permissionsOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

size_t filesIn(const std::string& dir) {
  size_t count = 0;
  // Counts entries of any kind, so a temporary file left beside the written one would show up.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++count;
  return count;
}

TEST(SessionFiles, ConfigDefaultIsExactly36Bytes) {
  const std::string text = encodeSessionConfigFile({});
  EXPECT_EQ(text, "{\n  \"mode\": \"\",\n  \"join_code\": \"\"\n}\n");
  EXPECT_EQ(text.size(), 36u);
  EXPECT_EQ(encodeSessionConfigFile({"host", "ABCDE-FGHIJ"}),
            "{\n  \"mode\": \"host\",\n  \"join_code\": \"ABCDE-FGHIJ\"\n}\n");

  TempDir dir;
  const std::string path = dir / kSessionConfigFileName;
  // An empty optional means the write succeeded.
  ASSERT_FALSE(writeSessionConfigFile(path, {"client", "ABCDE-FGHIJ"}).has_value());
  EXPECT_EQ(permissionsOf(path), 0644u);
  EXPECT_EQ(filesIn(dir.path()), 1u);  // no temporary file left behind
  SessionConfigFile back = readSessionConfigFile(path);
  EXPECT_EQ(back.Mode, "client");
  EXPECT_EQ(back.JoinCode, "ABCDE-FGHIJ");
}

// Key names match ignoring case and unknown keys are skipped, but values come back untouched, not
// trimmed or normalised. A join_code of the wrong type empties both fields, while null counts as
// absent. A non-object, truncated text, an empty file and a missing file all give the empty
// defaults.
TEST(SessionFiles, ConfigReadsKeysIgnoringCaseAndFailsWhole) {
  struct Case {
    const char* text;  // nullptr: no file
    const char* mode;
    const char* code;
  } cases[] = {
      {R"({"MODE": " Host ", "Join_Code": "ab cde-fg hij", "other": 5})", " Host ", "ab cde-fg hij"},
      {R"({"mode": "client"})", "client", ""},
      {R"({"mode": "client", "join_code": 5})", "", ""},
      {R"({"mode": "client", "join_code": null})", "client", ""},
      {R"(["mode"])", "", ""},
      {R"({"mode": "client")", "", ""},
      {"", "", ""},
      {nullptr, "", ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / kSessionConfigFileName;
    if (c.text) writeText(path, c.text);
    SessionConfigFile config = readSessionConfigFile(path);
    EXPECT_EQ(config.Mode, c.mode) << (c.text ? c.text : "no file");
    EXPECT_EQ(config.JoinCode, c.code) << (c.text ? c.text : "no file");
  }
}

TEST(SessionFiles, StatusKeysInOrderAndEmptyOnesLeftOut) {
  SessionStatusFile empty;
  empty.UpdatedAt = 1700000000;
  // The empty mode, joined session and error are left out, while hosted_sessions stays even when
  // empty. Unlike the config file, the text ends without a newline.
  EXPECT_EQ(encodeSessionStatusFile(empty), "{\n  \"hosted_sessions\": [],\n  \"updated_at\": 1700000000\n}");

  SessionStatusFile full;
  full.Mode = "host";
  full.HostedSessions = {{"ABCDE-FGHIJ", "mod<1>", 2, 3}, {"KLMNO-PQRST", "corvane_host", 0, 0}};
  full.JoinedSession = JoinedSessionStatus{"UVWXY-Z0123", "m", 1};
  full.LastError = "Host session refresh failed: service request timed out";
  full.UpdatedAt = 5;
  EXPECT_EQ(encodeSessionStatusFile(full),
            "{\n"
            "  \"mode\": \"host\",\n"
            "  \"hosted_sessions\": [\n"
            "    {\n"
            "      \"session_code\": \"ABCDE-FGHIJ\",\n"
            "      \"mod_id\": \"mod\\u003c1\\u003e\",\n"
            "      \"track_count\": 2,\n"
            "      \"connected_clients\": 3\n"
            "    },\n"
            "    {\n"
            "      \"session_code\": \"KLMNO-PQRST\",\n"
            "      \"mod_id\": \"corvane_host\",\n"
            "      \"track_count\": 0,\n"
            "      \"connected_clients\": 0\n"
            "    }\n"
            "  ],\n"
            "  \"joined_session\": {\n"
            "    \"session_code\": \"UVWXY-Z0123\",\n"
            "    \"mod_id\": \"m\",\n"
            "    \"track_count\": 1\n"
            "  },\n"
            "  \"last_error\": \"Host session refresh failed: service request timed out\",\n"
            "  \"updated_at\": 5\n"
            "}");

  TempDir dir;
  const std::string path = dir / kSessionStatusFileName;
  ASSERT_FALSE(writeSessionStatusFile(path, full).has_value());
  EXPECT_EQ(readText(path), encodeSessionStatusFile(full));
  EXPECT_EQ(permissionsOf(path), 0644u);
}

// Four threads each write their own status 50 times to one path. The LastError strings are 2000,
// 2700, 3400 and 4100 characters long, so a mix of two writes or a partial one would match none of
// the four texts.
TEST(SessionFiles, ConcurrentStatusWritesLeaveOneWholeFile) {
  TempDir dir;
  const std::string path = dir / kSessionStatusFileName;
  std::vector<std::thread> writers;
  std::vector<std::string> texts;
  for (int t = 0; t < 4; ++t) {
    SessionStatusFile status;
    status.LastError = std::string(static_cast<size_t>(2000 + t * 700), static_cast<char>('a' + t));
    status.UpdatedAt = t;
    texts.push_back(encodeSessionStatusFile(status));
    // status is captured by copy because the loop variable ends before the thread runs.
    writers.emplace_back([path, status] {
      for (int i = 0; i < 50; ++i) ASSERT_FALSE(writeSessionStatusFile(path, status).has_value());
    });
  }
  for (auto& writer : writers) writer.join();
  const std::string final = readText(path);
  // The final file must equal one writer's text as a whole, with no temporary files beside it.
  EXPECT_NE(std::find(texts.begin(), texts.end(), final), texts.end());
  EXPECT_EQ(filesIn(dir.path()), 1u);
}

// Two tracks with every field set, one looping at half volume and one not, compared against the
// state read back from a marker.
AudioSessionState twoTracks() {
  AudioSessionState state;
  state.UpdatedAt = 1700000000;
  state.Tracks["b"] = {"b", "music/B.mp3", "abc", "music/B.mp3", "pause", 1700000000123, 250, true, 0.5, 1700000001};
  state.Tracks["a"] = {"a", "a.mp3", "def", "a.mp3", "play", 0, 0, false, 1, 1700000002};
  return state;
}

TEST(SessionFiles, MarkerRoundTripsThroughItsFile) {
  TempDir dir;
  EXPECT_EQ(audioSessionMarkerPath(""), "");
  EXPECT_EQ(audioSessionMarkerPath(dir.path()), dir / kRestoreMarkerFileName);

  const int64_t before = unixSeconds();
  // The code is written in lower case and the mod id is padded with spaces. The file keeps the
  // code as given, while the read below upper-cases the code and trims the mod id.
  writeAudioSessionRestoreMarker(dir.path(), "abcde-fghij", " mod1 ", twoTracks());
  const std::string path = audioSessionMarkerPath(dir.path());
  EXPECT_EQ(permissionsOf(path), 0644u);
  const std::string text = readText(path);
  // The first 47 characters cover the opening brace, the session_code line and the mod_id key,
  // which pins the key order.
  EXPECT_EQ(text.substr(0, 47), "{\n  \"session_code\": \"abcde-fghij\",\n  \"mod_id\": ");
  EXPECT_NE(text.back(), '\n');

  AudioSessionRestoreMarker marker = readAudioSessionRestoreMarker(dir.path());
  EXPECT_EQ(marker.SessionCode, "ABCDE-FGHIJ");
  EXPECT_EQ(marker.ModID, "mod1");
  EXPECT_EQ(marker.State, twoTracks());
  // The marker's UpdatedAt is stamped from the clock at write time, so it falls between the two
  // readings.
  EXPECT_GE(marker.UpdatedAt, before);
  EXPECT_LE(marker.UpdatedAt, unixSeconds());

  // Nothing is written without a folder or a code.
  writeAudioSessionRestoreMarker("", "ABCDE-FGHIJ", "m", {});
  TempDir other;
  writeAudioSessionRestoreMarker(other.path(), "", "m", {});
  EXPECT_EQ(filesIn(other.path()), 0u);

  removeAudioSessionRestoreMarker(dir.path());
  EXPECT_FALSE(std::filesystem::exists(path));
  removeAudioSessionRestoreMarker(dir.path());  // already gone: nothing happens
  // An empty folder name is accepted and does nothing.
  removeAudioSessionRestoreMarker("");
}

TEST(SessionFiles, MarkerEncodingLeavesOutEmptyModAndZeroTime) {
  AudioSessionRestoreMarker marker;
  marker.SessionCode = "ABCDE-FGHIJ";
  // mod_id and the top-level updated_at are left out when empty or zero. The state, its Tracks and
  // its own UpdatedAt of 0 are written even when empty, and track fields use capitalised keys.
  EXPECT_EQ(encodeAudioSessionRestoreMarker(marker),
            "{\n  \"session_code\": \"ABCDE-FGHIJ\",\n  \"state\": {\n    \"Tracks\": {},\n    \"UpdatedAt\": 0\n  }\n}");
  marker.ModID = "m";
  marker.UpdatedAt = 9;
  marker.State.Tracks["t"] = {"t", "id", "h", "p", "play", 1, 2, true, 0.5, 3};
  EXPECT_EQ(encodeAudioSessionRestoreMarker(marker),
            "{\n"
            "  \"session_code\": \"ABCDE-FGHIJ\",\n"
            "  \"mod_id\": \"m\",\n"
            "  \"state\": {\n"
            "    \"Tracks\": {\n"
            "      \"t\": {\n"
            "        \"TrackID\": \"t\",\n"
            "        \"AssetID\": \"id\",\n"
            "        \"AssetHash\": \"h\",\n"
            "        \"RelativePath\": \"p\",\n"
            "        \"EventType\": \"play\",\n"
            "        \"StartAtMs\": 1,\n"
            "        \"OffsetMs\": 2,\n"
            "        \"Loop\": true,\n"
            "        \"Volume\": 0.5,\n"
            "        \"UpdatedAt\": 3\n"
            "      }\n"
            "    },\n"
            "    \"UpdatedAt\": 0\n"
            "  },\n"
            "  \"updated_at\": 9\n"
            "}");
}

TEST(SessionFiles, StaleMarkersAreDeletedAndUnreadableOnesLeftAlone) {
  // A marker more than 60 seconds old is deleted and reads as empty: at 59 seconds old it stays
  // readable, at 61 it is gone. A missing or null state, a missing time and a lower-case code
  // without a hyphen are still read. Wrong types, a non-integer time, a non-object state or bad
  // JSON make the read fail but leave the file in place.
  const int64_t now = unixSeconds();
  auto markerText = [](int64_t updatedAt) {
    AudioSessionRestoreMarker marker;
    marker.SessionCode = "ABCDE-FGHIJ";
    marker.UpdatedAt = updatedAt;
    return encodeAudioSessionRestoreMarker(marker);
  };
  struct Case {
    std::string text;
    bool readable;  // gives the code back
    bool fileStays;
  } cases[] = {
      {markerText(now - 59), true, true},
      {markerText(now - 61), false, false},
      {markerText(0), true, true},  // without a time a marker never goes stale
      {R"({"session_code": "ABCDE-FGHIJ", "state": {"Tracks": {}}})", true, true},
      {R"({"session_code": "abcdefghij", "STATE": null})", true, true},
      {"{not json", false, true},
      {R"({"session_code": 5})", false, true},
      {R"({"session_code": "ABCDE-FGHIJ", "updated_at": 1.5})", false, true},
      {R"({"session_code": "ABCDE-FGHIJ", "state": {"Tracks": {"a": {"Loop": "yes"}}}})", false, true},
      {R"({"session_code": "ABCDE-FGHIJ", "state": []})", false, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = audioSessionMarkerPath(dir.path());
    writeText(path, c.text);
    AudioSessionRestoreMarker marker = readAudioSessionRestoreMarker(dir.path());
    EXPECT_EQ(marker.SessionCode, c.readable ? "ABCDE-FGHIJ" : "") << c.text;
    EXPECT_EQ(std::filesystem::exists(path), c.fileStays) << c.text;
  }
  // No folder reads as no marker.
  EXPECT_TRUE(readAudioSessionRestoreMarker("").SessionCode.empty());
  AudioSessionRestoreMarker marker;
  marker.UpdatedAt = 100;
  // Stale means more than 60 seconds past UpdatedAt: 160 - 100 = 60 is still fresh, while 161 -
  // 100 = 61 is stale.
  EXPECT_FALSE(isAudioSessionRestoreMarkerStale(marker, 160));
  EXPECT_TRUE(isAudioSessionRestoreMarkerStale(marker, 161));
}

// Counts the log lines that contain a text, while it exists.
class LogLines {
 public:
  // Lines can arrive from any thread, so they are stored under the mutex.
  LogLines() {
    setLogObserverForTesting([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Clears the observer so the lambda capturing this is not called after destruction.
  ~LogLines() { setLogObserverForTesting(nullptr); }
  size_t count(const std::string& part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    // A line counts once however many times the text appears in it.
    for (const auto& line : lines_) n += line.find(part) != std::string::npos;
    return n;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// One way to put something unreadable at a path, with the reason text expected in the log after
// that path.
struct UnreadableCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  const char* reason;  // after the path
};

const UnreadableCase kUnreadableCases[] = {
    {"link_to_dev_zero", [](const std::string& path) { ASSERT_EQ(::symlink("/dev/zero", path.c_str()), 0); },
     " is not a regular file"},
    {"fifo", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }, " is not a regular file"},
    {"sparse_1_GiB",
     [](const std::string& path) {
       int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
       ASSERT_GE(fd, 0);
       // Extends the file to 1 << 30 = 1073741824 bytes without writing data, far over the
       // 1048576-byte limit named in the reason.
       EXPECT_EQ(::ftruncate(fd, off_t{1} << 30), 0);
       ::close(fd);
     },
     " is larger than 1048576 bytes"},
    {"folder", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0); }, " is not a regular file"},
};

// Stamped with the current time, so the marker is not stale when read.
std::string freshMarkerText(const std::string& code) {
  AudioSessionRestoreMarker marker;
  marker.SessionCode = code;
  marker.ModID = "mod";
  marker.UpdatedAt = unixSeconds();
  return encodeAudioSessionRestoreMarker(marker);
}

// Reads on another thread; a read stuck in opening a FIFO is freed (and fails the test).
template <typename Read>
auto readAside(Read read, const std::string& path) {
  auto reading = std::async(std::launch::async, read);
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading " << path << " did not end";
    // Opening the write end without blocking lets a reader stuck opening the FIFO for reading
    // return; get() below then waits for it.
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
  }
  return reading.get();
}

// std::filesystem::remove deletes a link itself rather than its target, and removes a FIFO, a file
// or an empty folder alike.
void removeAnyKind(const std::string& path) { std::filesystem::remove(path); }

// What the configuration loop meets every 2 s, and a restore marker alike: a link to
// /dev/zero used to be read without end, a FIFO blocked the reader in open() for good,
// a sparse gigabyte cost a gigabyte per read. Each is read as no file, ends at once, is
// logged once however often it is read, and a good file put there later is read.
TEST(SessionFiles, FilesThatAreNotRegularOrTooLargeAreNotReadAndLoggedOnce) {
  const std::string code = "ABCDE-FGHIJ";
  struct Reader {
    const char* name;
    std::function<std::string(const std::string& dir)> path;
    std::function<std::string(const std::string& dir)> readCode;
    std::string goodText;
  } readers[] = {
      {"config", [](const std::string& dir) { return dir + "/" + kSessionConfigFileName; },
       [](const std::string& dir) { return readSessionConfigFile(dir + "/" + kSessionConfigFileName).JoinCode; },
       encodeSessionConfigFile({"client", code})},
      {"marker", [](const std::string& dir) { return audioSessionMarkerPath(dir); },
       [](const std::string& dir) { return readAudioSessionRestoreMarker(dir).SessionCode; },
       freshMarkerText(code)},
  };
  // Both readers meet all four cases, eight runs in all, each in a fresh folder.
  for (const auto& reader : readers) {
    for (const auto& c : kUnreadableCases) {
      SCOPED_TRACE(std::string(reader.name) + " " + c.name);
      TempDir dir;
      const std::string path = reader.path(dir.path());
      c.make(path);
      // Created after the bad file is made, so only lines from the reads below are counted.
      LogLines log;
      const std::string line = std::string("Audio Session: Session file not read: ") + path + c.reason;
      // Three reads of the same fault each give empty, but only one log line.
      for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(readAside([&] { return reader.readCode(dir.path()); }, path), "");
      }
      EXPECT_EQ(log.count(line), 1u);
      // symlink_status examines the entry itself rather than a link's target, so this checks that
      // the reader leaves what it refused in place.
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(path))) << "left where it was";

      // A good file put there later is read; the same fault coming back is logged again.
      removeAnyKind(path);
      writeText(path, reader.goodText);
      // With a good file in place, the reader returns the code again.
      EXPECT_EQ(readAside([&] { return reader.readCode(dir.path()); }, path), code);
      removeAnyKind(path);
      c.make(path);
      EXPECT_EQ(readAside([&] { return reader.readCode(dir.path()); }, path), "");
      // The fault coming back after a good read is logged once more, making two.
      EXPECT_EQ(log.count(line), 2u);
      removeAnyKind(path);
    }
  }
}

// A link to a regular file is a file the player chose to put there: it is read.
TEST(SessionFiles, LinkToARegularFileIsRead) {
  TempDir dir;
  writeText(dir / "kept_elsewhere.json", encodeSessionConfigFile({"client", "ABCDE-FGHIJ"}));
  const std::string path = dir / kSessionConfigFileName;
  // The link points at a regular file in the same folder, so it passes the regular-file check and
  // is read through.
  ASSERT_EQ(::symlink((dir / "kept_elsewhere.json").c_str(), path.c_str()), 0);
  EXPECT_EQ(readSessionConfigFile(path).JoinCode, "ABCDE-FGHIJ");
}

}  // namespace
}  // namespace corvane
