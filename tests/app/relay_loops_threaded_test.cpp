// The relay loops the main flow starts: what they share lives as long as the last
// loop thread, not as long as the function that started them, and a loop whose work
// throws is logged and releases its slot instead of ending the process.
#include "app/relay_loops.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "../discovery/log_capture.h"
#include "common/run_flag.h"
#include "relay_process.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::readText;
using testing::TempDir;
using testing::waitUntil;
using testing::writeText;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class RelayLoopsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"Alpha", "Beta"}) {
      MonitoredMod mod{name, root / name, root / (std::string(name) + "/data_dynamic")};
      writeText(mod.DynamicDataPath + "/outbox.json", "[]");
      mods.push_back(mod);
    }
  }

  // Starts the loops from a frame that is gone before they do their work, as the main
  // flow's is when a loop outlives the bounded shutdown wait.
  std::weak_ptr<RelayLoops> startFromAFrameThatEnds(const OutboxHandlers& handlers = {}) {
    auto loops = std::make_shared<RelayLoops>(mods, relay.baseUrl(), "relay-loops-test", running);
    loops->handlers = handlers;
    running.store(true);
    startRelayLoops(loops);
    return loops;
  }

  std::string inbox(size_t mod) const { return readText(mods[mod].DynamicDataPath + "/inbox.json"); }

  // Static storage, like the process's run flag: the loops may read it to their end.
  static inline RunFlag running{false};
  TempDir root;
  std::vector<MonitoredMod> mods;
  testing::RelayProcess relay{{"--hold-seconds", "1"}};
};

TEST_F(RelayLoopsTest, SharedStateLivesExactlyAsLongAsTheLoopThreads) {
  std::weak_ptr<RelayLoops> loops = startFromAFrameThatEnds();
  // A message of one mod goes out through its sender and comes back through the
  // receiver into every inbox: all the loops work on the shared state.
  writeText(mods[0].DynamicDataPath + "/outbox.json", R"([{"channel":"chat","text":"hello"}])");
  EXPECT_TRUE(waitUntil([&] { return contains(inbox(1), R"("text":"hello")"); }, 20s)) << inbox(1);
  EXPECT_FALSE(loops.expired());

  running.store(false);
  EXPECT_TRUE(waitUntil([&] { return loops.expired(); }, 20s)) << "every loop thread let go when it ended";
}

TEST_F(RelayLoopsTest, ThrowingWorkIsLoggedAndItsLoopStillReleasesItsSlot) {
  LogCapture log;
  OutboxHandlers handlers;
  handlers.audioCommand = [](const MonitoredMod&, const json::Value&) -> Status {
    throw std::runtime_error("speaker on fire");
  };
  auto loops = startFromAFrameThatEnds(handlers).lock();
  ASSERT_TRUE(loops);
  writeText(mods[0].DynamicDataPath + "/outbox.json", R"([{"channel":"audio_command","action":"play"}])");
  auto logged = [&] {
    for (const auto& message : log.messages()) {
      if (contains(message, "speaker on fire")) return true;
    }
    return false;
  };
  ASSERT_TRUE(waitUntil(logged, 20s));

  // The other loops go on: a message of the other mod still makes the round trip.
  writeText(mods[1].DynamicDataPath + "/outbox.json", R"([{"channel":"chat","text":"still here"}])");
  EXPECT_TRUE(waitUntil([&] { return contains(inbox(1), R"("text":"still here")"); }, 20s)) << inbox(1);

  running.store(false);
  EXPECT_TRUE(loops->stopped.waitFor(20s)) << "the shutdown's wait sees every loop stop";
}

}  // namespace
}  // namespace corvane
