// The outbox sender loop on its own thread against the real corvane-relay: a writer
// that behaves like a mod (read all, decode, append, write all back in place) appends
// thousands of messages at random moments, also while posts are slow or failing, and
// every message must reach the relay, in order, none twice; a relay that is down or
// answers errors keeps the messages in the outbox until it takes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <stdexcept>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/run_flag.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/outbox_file.h"
#include "relay_client_test_support.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::fieldOf;
using testing::LogCapture;
using testing::readText;
using testing::RelayObserver;
using testing::LoopbackRelay;
using testing::TempDir;
using testing::waitUntil;
using testing::writeText;

// One sender thread with everything it refers to.
class SenderRun {
 public:
  SenderRun(const std::string& relayUrl, MonitoredMod mod, OutboxHandlers handlers,
            OutboxLoopOptions options = OutboxLoopOptions{})
      : mod_(std::move(mod)),
        handlers_(std::move(handlers)),
        relay_(relayUrl, "sender-client", loop_.running()) {
    loop_.start([this, options](WaitGroup& group, const RunFlag& running) {
      pollOutboxAndSendWith(mod_, group, relay_, handlers_, running, options);
    });
  }
  ~SenderRun() { loop_.stop(); }
  bool stoppedWithin(std::chrono::milliseconds bound) { return loop_.stoppedWithin(bound); }

 private:
  testing::LoopThread loop_;
  MonitoredMod mod_;
  OutboxHandlers handlers_;
  RelayClient relay_;
};

struct Folder {
  TempDir dir;
  MonitoredMod mod{"modA", dir.path(), dir.path()};
  std::string outbox = dir / "outbox.json";
};

std::string chat(int n) { return R"({"channel":"chat","seq":)" + std::to_string(n) + "}"; }

// The inode and its generation: an inode number freed by a rename can come back for a
// new file at once; the generation tells the two apart.
std::pair<ino_t, long> fileIdentity(int fd) {
  struct stat st {};
  ::fstat(fd, &st);
  long generation = 0;
  ::ioctl(fd, FS_IOC_GETVERSION, &generation);
  return {st.st_ino, generation};
}

// What a mod does to add messages: read the whole file, decode, append, write the
// whole file back in place. Records when a rename of ours fell between its read and
// its write (the file it wrote is not the file it read): then the values it read,
// already taken by the sender, are written back and legitimately posted again.
class ModWriter {
 public:
  ModWriter(std::string path, int total, int audioEvery, unsigned seed)
      : path_(std::move(path)), total_(total), audioEvery_(audioEvery), rng_(seed) {}

  void run() {
    int next = 0;
    while (next < total_) {
      std::uniform_int_distribution<int> pause(0, 2000);
      int micros = pause(rng_);
      if (micros > 300) std::this_thread::sleep_for(std::chrono::microseconds(micros));

      std::string text;
      std::optional<std::pair<ino_t, long>> readIdentity;
      int in = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
      if (in >= 0) {
        readIdentity = fileIdentity(in);
        char chunk[65536];
        ssize_t n;
        while ((n = ::read(in, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(n));
        ::close(in);
      }
      auto elements = decodeOutboxElements(text);
      if (!elements) continue;  // cannot happen with the sender's atomic writes; read again
      const std::vector<std::string> base = *elements;
      int count = 1 + static_cast<int>(rng_() % 3);
      for (int k = 0; k < count && next < total_; ++k, ++next) elements->push_back(message(next));

      const std::string out = json::encodeRawArray(*elements);
      const auto opened = std::chrono::steady_clock::now();
      int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(fd, 0);
      auto writeIdentity = fileIdentity(fd);
      ASSERT_EQ(::write(fd, out.data(), out.size()), static_cast<ssize_t>(out.size()));
      ::close(fd);
      // A write held up between its truncation and its data for longer than the sender
      // watches a displaced outbox (a machine too busy to run the writer) may put its
      // values after newer ones: they must still arrive, once, but their place is not
      // promised.
      if (std::chrono::steady_clock::now() - opened >= kSenderWatchesAWrite) {
        ++stalledWrites;
        for (size_t k = base.size(); k < elements->size(); ++k) mayComeLate.insert(seqOf((*elements)[k]));
      }
      // Straddled: a rename of ours fell between its read and its write (it wrote a
      // version older than the file's), or after it opened the file (its write went
      // to a file no longer in place).
      bool staleBase = readIdentity && writeIdentity != *readIdentity;
      bool late = pathIdentity() != writeIdentity;
      if (staleBase || late) {
        ++straddles;
        for (const auto& value : base) mayRepeat.insert(seqOf(value));
      }
    }
  }

  std::string message(int n) const {
    if (audioEvery_ > 0 && n % audioEvery_ == 0) return R"({"channel":"audio_command","seq":)" + std::to_string(n) + "}";
    return chat(n);
  }
  bool isAudio(int n) const { return audioEvery_ > 0 && n % audioEvery_ == 0; }
  static int seqOf(const std::string& raw) { return fieldOf(raw, "seq").get<int>(); }

  // The shortest time the sender watches a displaced outbox for a late write.
  static constexpr auto kSenderWatchesAWrite = std::chrono::milliseconds(100);

  int straddles = 0;
  std::set<int> mayRepeat;
  int stalledWrites = 0;
  std::set<int> mayComeLate;

 private:
  std::pair<ino_t, long> pathIdentity() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0};
    auto identity = fileIdentity(fd);
    ::close(fd);
    return identity;
  }

  std::string path_;
  int total_;
  int audioEvery_;
  std::mt19937 rng_;
};

// The sequence numbers in arrival order: every value arrives, in order. A value may
// arrive twice only when a write of the mod straddled a rename of ours (a window no
// rewrite can close against a writer that takes no lock): the values it had read,
// already delivered, come back with its write. Values of a write that stalled past the
// sender's watch must arrive, in any place.
void expectInOrderOnceEach(const std::vector<int>& arrivals, const std::vector<int>& expected,
                           const ModWriter& writer, const char* what) {
  std::set<int> seen;
  std::vector<int> firsts;
  int repeats = 0;
  int unexplained = 0;
  for (int seq : arrivals) {
    if (seen.insert(seq).second) {
      firsts.push_back(seq);
    } else {
      ++repeats;
      if (!writer.mayRepeat.count(seq) && ++unexplained <= 5) std::printf("%s: %d arrived twice\n", what, seq);
    }
  }
  // Every value arrives; values of a stalled write are checked for that alone.
  std::set<int> firstSet(firsts.begin(), firsts.end());
  for (int seq : expected) {
    if (writer.mayComeLate.count(seq) && !firstSet.count(seq)) ADD_FAILURE() << what << ": " << seq << " never arrived";
  }
  std::erase_if(firsts, [&](int seq) { return writer.mayComeLate.count(seq) > 0; });
  std::vector<int> inOrder = expected;
  std::erase_if(inOrder, [&](int seq) { return writer.mayComeLate.count(seq) > 0; });
  const std::vector<int>& expectedOrder = inOrder;
  size_t same = 0;
  while (same < firsts.size() && same < expectedOrder.size() && firsts[same] == expectedOrder[same]) ++same;
  if (same < firsts.size() || same < expectedOrder.size()) {
    ADD_FAILURE() << what << ": lost or out of order from position " << same << ": expected "
                  << (same < expectedOrder.size() ? std::to_string(expectedOrder[same]) : "nothing") << ", got "
                  << (same < firsts.size() ? std::to_string(firsts[same]) : "nothing") << " (" << firsts.size()
                  << " of " << expectedOrder.size() << " arrived; " << writer.stalledWrites << " writes stalled)";
  }
  EXPECT_EQ(unexplained, 0) << what << ": values arrived twice without a write straddling a rewrite";
  std::printf("%s: %d repeats\n", what, repeats);
}

struct StressCase {
  const char* name;
  std::vector<std::string> relayArgs;
  int messages;
};

// ThreadSanitizer slows the writer and the sender alike, so writes straddle rewrites
// far more often there; half the messages keep its run short.
#if defined(__SANITIZE_THREAD__)
constexpr int kStressDivisor = 2;
#else
constexpr int kStressDivisor = 1;
#endif

TEST(OutboxSenderStress, ConcurrentModWritesAllArriveInOrderOnce) {
  const StressCase cases[] = {
      {"prompt relay", {}, 3000},
      {"slow relay (150 ms per post)", {"--test-delay-ms", "150"}, 1500},
      {"relay failing the first 30 posts with 500", {"--test-fail-status", "500", "--test-fail-count", "30",
                                                      "--test-endpoints", "send"}, 1500},
      {"proxy error page for the first 30 posts", {"--test-html-error", "--test-fail-count", "30",
                                                    "--test-endpoints", "send"}, 1500},
  };
  unsigned seed = static_cast<unsigned>(std::random_device{}());
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
    // The relay's per-client limits are lifted: this test proves the outbox protocol,
    // and its one client posts far faster and more than any player.
    std::vector<std::string> args{"--max-events", "200000", "--max-batch", "5000", "--hold-seconds", "0.3",
                                  "--client-share-events", "200000", "--client-posts-per-second", "0"};
    args.insert(args.end(), c.relayArgs.begin(), c.relayArgs.end());
    LoopbackRelay relayServer(args);
    ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
    Folder folder;
    const int messages = c.messages / kStressDivisor;
    ModWriter writer(folder.outbox, messages, 7, seed++);

    std::mutex handledMutex;
    std::vector<int> handledAudio;
    OutboxHandlers handlers;
    handlers.audioCommand = [&](const MonitoredMod&, const json::Value& message) -> Status {
      std::lock_guard lock(handledMutex);
      handledAudio.push_back(message["seq"].get<int>());
      return std::nullopt;
    };
    handlers.currentMode = [] { return std::string("host"); };

    {
      // Failed posts are tried again after a millisecond or two: what is tested here is
      // the outbox protocol while posts fail, many times over.
      OutboxLoopOptions options;
      options.backoff.first = 1ms;
      options.backoff.cap = 2ms;
      SenderRun sender(relayServer.url(), folder.mod, handlers, options);
      std::thread writerThread([&] { writer.run(); });
      writerThread.join();

      std::vector<int> expectedChat, expectedAudio;
      for (int n = 0; n < messages; ++n) (writer.isAudio(n) ? expectedAudio : expectedChat).push_back(n);
      // Its relay holds a poll 0.3 s and may answer 150 ms late; slower still under the
      // sanitizers.
      RelayObserver observer(relayServer.url(), 5s);
      std::set<int> awaited(expectedChat.begin(), expectedChat.end());
      size_t scanned = 0;
      auto allArrived = [&](const std::vector<std::string>& events) {
        for (; scanned < events.size(); ++scanned) awaited.erase(ModWriter::seqOf(events[scanned]));
        return awaited.empty();
      };
      // How long the drain takes depends on the machine: a slow one makes more writes
      // straddle rewrites, and each brings back a whole stale outbox to post again. So
      // the wait ends on the drain, and fails only when nothing moves, neither at the
      // relay nor in the outbox, for a long while.
      std::string outboxText = readText(folder.outbox);
      size_t arrivedCount = observer.events().size();
      auto lastMove = std::chrono::steady_clock::now();
      bool drained = false;
      while (std::chrono::steady_clock::now() - lastMove < 30s) {
        if (awaited.empty()) {
          waitUntil([&] { return readText(folder.outbox) == "[]"; }, 1s);
        } else {
          observer.collect(allArrived, 1s);
        }
        std::string text = readText(folder.outbox);
        if (awaited.empty() && text == "[]") {
          drained = true;
          break;
        }
        if (text != outboxText || observer.events().size() != arrivedCount) {
          outboxText = std::move(text);
          arrivedCount = observer.events().size();
          lastMove = std::chrono::steady_clock::now();
        }
      }
      ASSERT_TRUE(drained) << awaited.size() << " messages never arrived; the outbox holds "
                           << readText(folder.outbox).substr(0, 2000);

      std::vector<int> arrivals;
      for (const auto& event : observer.settle()) {
        EXPECT_EQ(fieldOf(event, "channel"), "chat") << event;
        arrivals.push_back(ModWriter::seqOf(event));
      }
      expectInOrderOnceEach(arrivals, expectedChat, writer, "relay");
      std::lock_guard lock(handledMutex);
      expectInOrderOnceEach(handledAudio, expectedAudio, writer, "audio handler");
      std::printf("%s: %d writes straddled a rewrite, %d stalled\n", c.name, writer.straddles, writer.stalledWrites);
    }
  }
}

// The relay's posts answered so far, by status, from its own counters.
std::map<int, int> relayPostsByStatus(const std::string& relayUrl) {
  HttpClient client(5s);
  auto result = client.get(relayUrl + "/metrics");
  std::map<int, int> posts;
  if (!result.hasResponse()) return posts;
  static const std::regex line(R"re(corvane_relay_posts_total\{status="([0-9]+)"\} ([0-9]+))re");
  const std::string& text = result.response().body;
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it) {
    posts[std::stoi((*it)[1].str())] = std::stoi((*it)[2].str());
  }
  return posts;
}

// A backlog far beyond the relay's share for one client (100 events, freed as they
// expire after 2 s) and its post rate (5 a second): it drains in order, every message
// once, at the pace the relay allows, with a few refused posts per accepted one, not a
// storm of them on every tick.
TEST(OutboxSenderLoop, ABacklogDrainsInOrderAtTheRelaysPace) {
  LoopbackRelay relayServer({"--client-share-events", "100", "--retention-seconds", "2", "--client-posts-per-second",
                             "5", "--hold-seconds", "0.3"});
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  Folder folder;
  constexpr int kBacklog = 400;
  std::vector<std::string> backlog;
  for (int n = 0; n < kBacklog; ++n) backlog.push_back(chat(n));
  writeText(folder.outbox, json::encodeRawArray(backlog));
  // Events leave the relay 2 s after they came: the observer reads them as they come.
  RelayObserver observer(relayServer.url());
  LogCapture log;
  SenderRun sender(relayServer.url(), folder.mod, {});
  observer.collect([&](const std::vector<std::string>& events) { return events.size() >= kBacklog; }, 120s);
  ASSERT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }, 10s)) << readText(folder.outbox);
  std::vector<int> arrivals;
  for (const auto& event : observer.settle()) arrivals.push_back(fieldOf(event, "seq").get<int>());
  std::vector<int> expected(kBacklog);
  for (int n = 0; n < kBacklog; ++n) expected[static_cast<size_t>(n)] = n;
  EXPECT_EQ(arrivals, expected);

  auto posts = relayPostsByStatus(relayServer.url());
  const int accepted = posts[200];
  const int refused = posts[413] + posts[429];
  std::printf("posts: %d accepted, %d refused as too large, %d refused for the share or rate\n", accepted,
              posts[413], posts[429]);
  EXPECT_GE(accepted, kBacklog / 100);
  EXPECT_LE(refused, 10 * accepted) << log.text();
  EXPECT_FALSE(log.contains("Sender: HTTP Error")) << log.text();
}

TEST(OutboxSenderLoop, RelayDownKeepsMessagesUntilItComesBack) {
  Folder folder;
  writeText(folder.outbox, "[" + chat(1) + "," + chat(2) + "]");
  std::optional<LoopbackRelay> relayServer(std::in_place);
  ASSERT_FALSE(relayServer->url().empty());
  const std::string url = relayServer->url();
  relayServer.reset();  // down, on a port we know

  LogCapture log;
  SenderRun sender(url, folder.mod, {});
  ASSERT_TRUE(waitUntil([&] { return log.count("Sender: Server failed. Will retry.") >= 3; }));
  EXPECT_GE(log.count("Sender: HTTP Error: POST \"" + url + "/trailmakers/corvane/send.php\": "), 3u) << log.text();
  writeText(folder.outbox, "[" + chat(1) + "," + chat(2) + "," + chat(3) + "]");  // the mod adds one meanwhile
  EXPECT_EQ(readText(folder.outbox), "[" + chat(1) + "," + chat(2) + "," + chat(3) + "]");

  relayServer.emplace(std::vector<std::string>{"--listen", url.substr(std::string("http://").size())});
  ASSERT_EQ(relayServer->url(), url) << relayServer->output();
  RelayObserver observer(url);
  auto events = observer.collect([](const auto& e) { return e.size() >= 3; });
  ASSERT_EQ(events.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fieldOf(events[i], "seq"), i + 1);
  EXPECT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }));
  EXPECT_EQ(observer.settle().size(), 3u);
}

TEST(OutboxSenderLoop, RefusedPostsKeepMessagesAndLogWhatTheRelaySaid) {
  struct FailCase {
    std::vector<std::string> args;
    std::string statusLine;
    std::string details;
  } cases[] = {
      {{"--test-fail-status", "500", "--test-fail-body", "{\"error\":\"full\"}", "--test-fail-count", "3",
        "--test-endpoints", "send"},
       "500 Internal Server Error", "{\"error\":\"full\"}"},
      {{"--test-html-error", "--test-fail-count", "3", "--test-endpoints", "send"}, "502 Bad Gateway",
       "<!DOCTYPE html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statusLine);
    LoopbackRelay relayServer(c.args);
    ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
    Folder folder;
    writeText(folder.outbox, "[" + chat(1) + "]");
    LogCapture log;
    {
      SenderRun sender(relayServer.url(), folder.mod, {});
      RelayObserver observer(relayServer.url());
      auto events = observer.collect([](const auto& e) { return !e.empty(); });
      ASSERT_EQ(events.size(), 1u);
      EXPECT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }));
      EXPECT_EQ(observer.settle().size(), 1u);
    }
    EXPECT_EQ(log.count("Sender: Server returned an error (" + c.statusLine + ").\n"), 3u) << log.text();
    EXPECT_EQ(log.count("Sender: Server error details: " + c.details), 3u) << log.text();
    EXPECT_EQ(log.count("Sender: Server failed. Will retry.\n"), 3u) << log.text();
  }
}

TEST(OutboxSenderLoop, ClientModeHoldsTheOutboxUntilHostModeReturns) {
  LoopbackRelay relayServer;
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  Folder folder;
  const std::string content = R"([{"channel":"audio_command","id":"a"},)" + chat(1) + "]";
  writeText(folder.outbox, content);
  std::atomic<bool> clientMode{true};
  std::atomic<int> passesInClientMode{0};
  std::atomic<int> audioHandled{0};
  OutboxHandlers handlers;
  handlers.currentMode = [&] {
    if (clientMode) ++passesInClientMode;
    return std::string(clientMode ? "client" : "host");
  };
  handlers.audioCommand = [&](const MonitoredMod&, const json::Value&) -> Status {
    ++audioHandled;
    return std::nullopt;
  };
  SenderRun sender(relayServer.url(), folder.mod, handlers);
  ASSERT_TRUE(waitUntil([&] { return passesInClientMode >= 5; }));
  EXPECT_EQ(readText(folder.outbox), content);
  EXPECT_EQ(audioHandled, 0);

  clientMode = false;
  ASSERT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }));
  EXPECT_EQ(audioHandled, 1);
  RelayObserver observer(relayServer.url());
  auto events = observer.collect([](const auto& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(fieldOf(events[0], "seq"), 1);
}

TEST(OutboxSenderLoop, FailingSyncedCommandRunsAgainEveryPass) {
  LoopbackRelay relayServer;
  Folder folder;
  writeText(folder.outbox, R"([{"channel":"audio_sync_command","action":"play"}])");
  std::atomic<int> attempts{0};
  OutboxHandlers handlers;
  handlers.syncCommand = [&](const MonitoredMod&, const json::Value&) -> Status {
    return ++attempts < 5 ? Status(Error{"session not found"}) : std::nullopt;
  };
  LogCapture log;
  SenderRun sender(relayServer.url(), folder.mod, handlers);
  ASSERT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }));
  EXPECT_EQ(attempts, 5);
  EXPECT_EQ(log.count("Audio Sync: Failed to handle command for mod modA: session not found\n"), 4u) << log.text();
}

TEST(OutboxSenderLoop, IdleOutboxCostsNoPassesUntilItChanges) {
  LoopbackRelay relayServer;
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  Folder folder;
  writeText(folder.outbox, "[]");
  std::atomic<int> passes{0};
  OutboxHandlers handlers;
  handlers.currentMode = [&] {
    ++passes;
    return std::string("host");
  };
  SenderRun sender(relayServer.url(), folder.mod, handlers);
  ASSERT_TRUE(waitUntil([&] { return passes >= 1; }));
  std::this_thread::sleep_for(400ms);  // sixteen ticks
  EXPECT_LE(passes, 2);

  writeText(folder.outbox, "[" + chat(5) + "]");  // the mod writes: the next tick sees it
  RelayObserver observer(relayServer.url());
  auto events = observer.collect([](const auto& e) { return !e.empty(); });
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(fieldOf(events[0], "seq"), 5);
  EXPECT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }));
  // An idle sender still notices the run flag: its end wakes the ticker.
  EXPECT_TRUE(sender.stoppedWithin(3s));
}

// The mod's data folder is replaced while its sender is idle: deleted and made again,
// moved aside and made again, or gone with its parent. The sender watches the folder
// the path names now and sends what the mod writes there.
TEST(OutboxSenderLoop, AReplacedDataFolderIsWatchedAgain) {
  struct ReplaceCase {
    const char* name;
    std::function<void(const std::string& parent, const std::string& data)> replace;
  } cases[] = {
      {"deleted and made again",
       [](const std::string&, const std::string& data) {
         std::filesystem::remove_all(data);
         std::this_thread::sleep_for(100ms);
         std::filesystem::create_directory(data);
       }},
      {"moved aside and made again",
       [](const std::string&, const std::string& data) {
         std::filesystem::rename(data, data + ".old");
         std::this_thread::sleep_for(100ms);
         std::filesystem::create_directory(data);
       }},
      {"moved aside with its parent, both made again",
       [](const std::string& parent, const std::string& data) {
         std::filesystem::rename(parent, parent + ".old");
         std::this_thread::sleep_for(100ms);
         std::filesystem::create_directories(data);
       }},
  };
  LoopbackRelay relayServer;
  ASSERT_FALSE(relayServer.url().empty()) << relayServer.output();
  int seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string parent = root / "mod";
    const std::string data = parent + "/data_dynamic";
    std::filesystem::create_directories(data);
    writeText(data + "/outbox.json", "[]");
    std::atomic<int> passes{0};
    OutboxHandlers handlers;
    handlers.currentMode = [&] {
      ++passes;
      return std::string("host");
    };
    SenderRun sender(relayServer.url(), MonitoredMod{"modA", parent, data}, handlers);
    ASSERT_TRUE(waitUntil([&] { return passes >= 1; }));
    std::this_thread::sleep_for(100ms);  // idle now

    c.replace(parent, data);
    // The mod writes into the new folder once it exists (the sender may create the
    // outbox there first).
    std::this_thread::sleep_for(300ms);
    const int n = ++seq;
    writeText(data + "/outbox.json", "[" + chat(n) + "]");
    RelayObserver observer(relayServer.url());
    auto events = observer.collect([&](const auto& e) {
      for (const auto& event : e) {
        if (fieldOf(event, "seq") == n) return true;
      }
      return false;
    }, 30s);  // a folder gone with its parent is found by the ten-second folder check
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(fieldOf(events.back(), "seq"), n);
    EXPECT_TRUE(waitUntil([&] { return readText(data + "/outbox.json") == "[]"; }));
  }
}

// A pass that throws (here a local handler) ends that pass with one line; the sender
// goes on and the command runs again on the next pass.
TEST(OutboxSenderLoop, AThrowingPassIsLoggedAndTheSenderGoesOn) {
  LoopbackRelay relayServer;
  Folder folder;
  writeText(folder.outbox, R"([{"channel":"audio_command","action":"play"},)" + chat(1) + "]");
  std::atomic<int> calls{0};
  OutboxHandlers handlers;
  handlers.audioCommand = [&](const MonitoredMod&, const json::Value&) -> Status {
    if (++calls == 1) throw std::runtime_error("boom");
    return std::nullopt;
  };
  LogCapture log;
  SenderRun sender(relayServer.url(), folder.mod, handlers);
  ASSERT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(log.count("Sender: Pass failed for modA: boom\n"), 1u) << log.text();
  RelayObserver observer(relayServer.url());
  EXPECT_EQ(observer.collect([](const auto& e) { return !e.empty(); }).size(), 1u);
}

TEST(OutboxSenderLoop, StopsWithinATickOfTheRunFlag) {
  Folder folder;
  SenderRun sender("http://127.0.0.1:1", folder.mod, {});
  ASSERT_TRUE(waitUntil([&] { return readText(folder.outbox) == "[]"; }));  // created on the first pass
  EXPECT_TRUE(sender.stoppedWithin(2s));
}

}  // namespace
}  // namespace corvane
