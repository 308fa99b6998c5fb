// Synced starts across a real distance: the host reaches the relay directly, the member
// through a proxy that delays every byte. Both play into one recording (host left,
// member right), so what a player would hear is compared on one clock.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "delaying_proxy.h"
#include "relay_process.h"
#include "session_player.h"
#include "split_sink.h"
#include "wait.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

constexpr int kLeft = 0;   // the host's channel
constexpr int kRight = 1;  // the member's channel
// What "in step" means for two players: well below what an ear tells apart as two
// starts, and far below the member's distance to the relay.
constexpr double kInStepMs = 5;

struct Distance {
  const char* name;
  std::chrono::milliseconds oneWay;
  int delayMs;  // the lead the host's mod asks for
};

class SyncedSessionDistanceE2E : public ::testing::TestWithParam<Distance> {
 protected:
  void SetUp() override {
    if (!pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
    ASSERT_TRUE(proxy.ok());
    ASSERT_TRUE(sink.ok()) << "pactl could not load the split sink";
    host.start(sink.left());
    member.start(sink.right());
  }

  void TearDown() override {
    if (HasFailure()) {
      std::printf("---- host log\n%s\n---- member log\n%s\n", host.daemon.log().c_str(), member.daemon.log().c_str());
    }
    host.stop();
    member.stop();
  }

  RelayProcess relay{{"--hold-seconds", "5", "--client-share-events", "100000", "--client-posts-per-second", "0"}};
  DelayingProxy proxy{relay.port(), ProxyDelays{GetParam().oneWay, GetParam().oneWay}};
  SplitSink sink;
  SessionPlayer host{relay.baseUrl()};
  SessionPlayer member{proxy.baseUrl()};
};

TEST_P(SyncedSessionDistanceE2E, MemberFarFromTheRelayStartsInStepWithTheHost) {
  host.sendSync(R"("action":"stop_all")");
  std::string code;
  ASSERT_TRUE(waitUntil([&] { return !(code = host.hostedCode()).empty(); }, 20s)) << host.status().dump();
  member.choose("client", code);
  ASSERT_TRUE(waitUntil([&] { return member.joinedCode() == code; }, 30s)) << member.status().dump();
  ASSERT_TRUE(waitUntil([&] { return host.connectedClients() >= 1; }, 30s)) << host.status().dump();

  // An idle null sink notices a new stream only when its long sleep ends, which would
  // swallow the start of the track on both channels: keep it running, as a sound card is.
  SilentStream awake(sink.master());
  SinkRecording recording(sink.monitor());
  ASSERT_TRUE(recording.started()) << recording.parecOutput();
  ASSERT_TRUE(waitUntil([&] { return recording.samples().size() >= size_t{kOutputRate}; }, 20s))
      << "the sink never ran";
  // Beeps at 1 and 3 s into the file. With a lead shorter than the member's way to the
  // relay, the member learns of the start after it: it must skip ahead, not start late.
  host.sendSync(R"("action":"play","id":"beeps","path":"music/beeps.mp3","delayMs":)" +
                std::to_string(GetParam().delayMs));
  std::this_thread::sleep_for(4000ms);
  host.sendSync(R"("action":"stop","id":"beeps")");
  std::this_thread::sleep_for(500ms);

  auto heard = recording.finish();
  auto hostOnsets = onsetsMs(heard, kLeft);
  auto memberOnsets = onsetsMs(heard, kRight);
  EXPECT_EQ(hostOnsets.size(), 2u);
  ASSERT_EQ(memberOnsets.size(), hostOnsets.size()) << "the member missed a beep or started from the beginning";
  for (size_t i = 0; i < hostOnsets.size(); ++i) {
    EXPECT_NEAR(memberOnsets[i], hostOnsets[i], kInStepMs) << "beep " << i;
  }
  EXPECT_TRUE(contains(member.daemon.log(), "Audio Session: The relay clock is estimated from round trips"))
      << member.daemon.log();
}

INSTANTIATE_TEST_SUITE_P(Distances, SyncedSessionDistanceE2E,
                         ::testing::Values(Distance{"member_50ms_away", 50ms, 400},
                                           Distance{"member_200ms_away_with_a_100ms_lead", 200ms, 100}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::testing
