// Inbox merges from many threads at once, as the receiver, the heartbeat and audio
// playback do: every merge is atomic, nothing is lost, and a mod reading "inbox.json"
// without a lock always finds one whole JSON array.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "common/paths.h"
#include "common/dynamic_readers.h"
#include "common/run_flag.h"
#include "mailbox/mailbox_files.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::readText;
using testing::TempDir;
using testing::writeText;

std::vector<json::Value> readInbox(const std::string& folder) {
  std::vector<json::Value> events;
  auto elements = json::decodeRawArray(readText(joinPath({folder, "inbox.json"})));
  if (!elements) return events;
  for (const auto& element : *elements) events.push_back(json::parse(element).value_or(json::Value()));
  return events;
}

TEST(MailboxFilesThreaded, ConcurrentMergesAreAtomicAndLoseNothing) {
  constexpr int kMods = 4;
  constexpr int kWriters = 6;
  constexpr int kMergesPerWriter = 20;
  constexpr int kPartsPerMerge = 3;
  constexpr int kAudioThreads = 2;
  constexpr int kAudioMessagesPerThread = 20;

  std::vector<std::unique_ptr<TempDir>> mods;
  for (int i = 0; i < kMods; ++i) mods.push_back(std::make_unique<TempDir>());

  std::atomic<bool> writing{true};
  std::atomic<int> badReads{0};
  std::atomic<int> wholeReads{0};
  std::string firstBadRead;
  std::thread reader([&] {
    std::vector<size_t> lastCount(kMods, 0);
    while (writing.load()) {
      for (int m = 0; m < kMods; ++m) {
        auto text = readFile(joinPath({mods[m]->path(), "inbox.json"}));
        if (!text) continue;  // not written yet
        auto elements = json::decodeRawArray(*text);
        // Nothing is pruned here (every message carries a positive number and there is
        // no state file), so a whole inbox never shrinks.
        if (!elements || elements->size() < lastCount[m]) {
          if (badReads.fetch_add(1) == 0) firstBadRead = *text;
          continue;
        }
        lastCount[m] = elements->size();
        wholeReads.fetch_add(1);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  });

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int merge = 0; merge < kMergesPerWriter; ++merge) {
        json::Value payload = json::Value::array();
        for (int part = 0; part < kPartsPerMerge; ++part) {
          const int id = 1 + (w * kMergesPerWriter + merge) * kPartsPerMerge + part;
          payload.push_back(json::Value::object(
              {{"channel", "relay<&>"}, {"bridge_event_id", id}, {"writer", w}, {"merge", merge}, {"part", part}}));
        }
        mergeIntoInbox(mods[(w + merge) % kMods]->path(), json::dump(payload));
      }
    });
  }
  for (int a = 0; a < kAudioThreads; ++a) {
    threads.emplace_back([&, a] {
      for (int i = 0; i < kAudioMessagesPerThread; ++i) {
        enqueueLocalAudioMessage(mods[(a + i) % kMods]->path(),
                                 json::Value::object({{"channel", "audio_event"}, {"thread", a}, {"n", i}}));
      }
    });
  }
  for (auto& thread : threads) thread.join();
  writing.store(false);
  reader.join();

  EXPECT_EQ(badReads.load(), 0) << "first bad read: " << firstBadRead;
  EXPECT_GT(wholeReads.load(), 0);

  std::set<int64_t> relayedIds;
  std::set<int64_t> audioIds;
  for (int m = 0; m < kMods; ++m) {
    SCOPED_TRACE("mod " + std::to_string(m));
    EXPECT_FALSE(pathExists(joinPath({mods[m]->path(), "inbox.json.tmp"})));
    const std::string text = readText(joinPath({mods[m]->path(), "inbox.json"}));
    EXPECT_EQ(text.find('<'), std::string::npos) << "HTML characters are escaped";
    auto events = readInbox(mods[m]->path());

    std::map<int64_t, int64_t> lastMergeOfWriter;
    for (size_t i = 0; i < events.size(); ++i) {
      const json::Value& event = events[i];
      if (getStringValue(event, "channel") == "audio_event") {
        EXPECT_TRUE(audioIds.insert(getInt64Value(event, "local_audio_event_id", 0)).second);
        continue;
      }
      ASSERT_EQ(getStringValue(event, "channel"), "relay<&>");
      const int64_t writer = getInt64Value(event, "writer", -1);
      const int64_t merge = getInt64Value(event, "merge", -1);
      EXPECT_EQ((writer + merge) % kMods, m) << "merged into the wrong mod";
      EXPECT_TRUE(relayedIds.insert(getInt64Value(event, "bridge_event_id", 0)).second);
      // The parts of one merge sit together and in order; one writer's merges keep their order.
      if (getInt64Value(event, "part", -1) == 0) {
        ASSERT_LE(i + kPartsPerMerge, events.size());
        for (int part = 1; part < kPartsPerMerge; ++part) {
          const json::Value& next = events[i + part];
          EXPECT_EQ(getInt64Value(next, "writer", -1), writer);
          EXPECT_EQ(getInt64Value(next, "merge", -1), merge);
          EXPECT_EQ(getInt64Value(next, "part", -1), part);
        }
        auto [it, first] = lastMergeOfWriter.try_emplace(writer, merge);
        if (!first) {
          EXPECT_GT(merge, it->second);
          it->second = merge;
        }
      }
    }
  }
  EXPECT_EQ(relayedIds.size(), static_cast<size_t>(kWriters * kMergesPerWriter * kPartsPerMerge));
  EXPECT_EQ(audioIds.size(), static_cast<size_t>(kAudioThreads * kAudioMessagesPerThread));
}

// A mod confirms what it has read while the receiver and the heartbeat keep merging:
// every event is either seen by the mod or still in the inbox.
TEST(MailboxFilesThreaded, PruningWhileTheModConfirmsLosesNothing) {
  constexpr int kEvents = 300;
  TempDir mod;
  const std::string inboxPath = joinPath({mod.path(), "inbox.json"});
  const std::string statePath = joinPath({mod.path(), "inbox.state.json"});

  RunFlag running{true};
  std::set<int64_t> seen;
  int64_t confirmed = 0;
  int64_t confirmedTs = 0;
  std::atomic<int> badReads{0};
  std::thread modThread([&] {
    while (running.load()) {
      auto text = readFile(inboxPath);
      if (!text) continue;
      auto elements = json::decodeRawArray(*text);
      int64_t latestTs = 0;
      if (!elements) {
        badReads.fetch_add(1);
        continue;
      }
      for (const auto& element : *elements) {
        auto event = json::parse(element);
        if (!event) continue;
        int64_t id = getInt64Value(*event, "bridge_event_id", 0);
        if (id > 0) seen.insert(id);
        latestTs = std::max(latestTs, getInt64Value(*event, "server_timestamp", 0));
      }
      if ((!seen.empty() && *seen.rbegin() > confirmed) || latestTs > confirmedTs) {
        confirmed = seen.empty() ? 0 : *seen.rbegin();
        confirmedTs = latestTs;
        // The mod writes its state in place, without a lock or a rename.
        writeText(statePath, "{\"last_processed_ts\": " + std::to_string(confirmedTs) +
                                 ", \"last_processed_event_id\": " + std::to_string(confirmed) + "}");
      }
    }
  });
  std::thread heartbeat([&] {
    for (int64_t second = 1; running.load(); ++second) {
      mergeIntoInbox(mod.path(), "[{\"channel\":\"corvane_status\",\"server_timestamp\":" + std::to_string(second) + "}]");
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::thread receiver([&] {
    for (int id = 1; id <= kEvents; ++id) {
      mergeIntoInbox(mod.path(), "[{\"channel\":\"chat\",\"bridge_event_id\":" + std::to_string(id) + "}]");
    }
  });
  receiver.join();
  running.store(false);
  heartbeat.join();
  modThread.join();

  EXPECT_EQ(badReads.load(), 0);
  mergeIntoInbox(mod.path(), "[]");
  std::set<int64_t> remaining;
  for (const auto& event : readInbox(mod.path())) {
    int64_t id = getInt64Value(event, "bridge_event_id", 0);
    if (id == 0) continue;
    EXPECT_GT(id, confirmed) << "a confirmed event was kept";
    remaining.insert(id);
  }
  for (int64_t id = 1; id <= kEvents; ++id) {
    EXPECT_TRUE(seen.count(id) || remaining.count(id)) << "event " << id << " was lost";
  }
  for (int64_t id = confirmed + 1; id <= kEvents; ++id) {
    EXPECT_TRUE(remaining.count(id)) << "unconfirmed event " << id << " is missing";
  }
}

TEST(MailboxFilesThreaded, LocalAudioIdsAreUniqueAndIncreasingAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kIdsPerThread = 5000;
  std::vector<std::vector<int64_t>> ids(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t].reserve(kIdsPerThread);
      for (int i = 0; i < kIdsPerThread; ++i) ids[t].push_back(nextLocalAudioEventID());
    });
  }
  for (auto& thread : threads) thread.join();

  std::set<int64_t> all;
  for (const auto& own : ids) {
    EXPECT_TRUE(std::adjacent_find(own.begin(), own.end(), std::greater_equal<>()) == own.end())
        << "ids of one thread must strictly increase";
    all.insert(own.begin(), own.end());
  }
  EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kIdsPerThread));
}

}  // namespace
}  // namespace corvane
