// The writer's realtime priority where the system refuses it (RLIMIT_RTPRIO 0, no
// CAP_SYS_NICE): asked of RealtimeKit over a private bus standing in for the system bus,
// with a Python stand-in for the service that records the requests (it changes no
// scheduling, so the requests and the reported outcome are what is checked).
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "audio/audio_output_linux.h"
#include "audio/writer_priority.h"
#include "child_process.h"
#include "pulse_sink_recorder.h"
#include "temp_dir.h"
#include "wait.h"

namespace corvane {
namespace {

using testing::ChildProcess;
using testing::ProcessOptions;
using testing::waitUntil;

const std::string kStandIn = CORVANE_SOURCE_DIR "/tests/audio/fake_realtime_kit.py";
constexpr rlim_t kRttimeUsecMax = 200000;

// Takes CAP_SYS_NICE out of the calling thread's effective set (capabilities are per
// thread): with RLIMIT_RTPRIO at 0 the kernel then refuses SCHED_RR, as for a desktop
// user. Threads it starts inherit the reduced set.
void dropSysNiceForThisThread() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
  ASSERT_EQ(::syscall(SYS_capget, &header, data), 0);
  data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
  ASSERT_EQ(::syscall(SYS_capset, &header, data), 0);
}

// Runs `body` on a thread of its own without the privilege to raise itself.
template <typename Body>
void runUnprivileged(Body body) {
  std::thread([&] {
    dropSysNiceForThisThread();
    body();
  }).join();
}

struct Request {
  pid_t thread;
  int priority;
  std::string rttime;  // "<soft>/<hard>" as the service saw it
  std::string comm;
};

std::vector<Request> requestsIn(const std::string& output) {
  static const std::regex line(R"(MakeThreadRealtime thread=(\d+) priority=(\d+) rttime=(\S+) comm=(\S+))");
  std::vector<Request> requests;
  for (auto it = std::sregex_iterator(output.begin(), output.end(), line); it != std::sregex_iterator(); ++it) {
    requests.push_back({static_cast<pid_t>(std::stol((*it)[1])), std::stoi((*it)[2]), (*it)[3], (*it)[4]});
  }
  return requests;
}

class WriterRealtimePriority : public ::testing::Test {
 protected:
  void SetUp() override {
    ::getrlimit(RLIMIT_RTPRIO, &rtprio_);
    ::getrlimit(RLIMIT_RTTIME, &rttime_);
    rlimit noRealtime = rtprio_;
    noRealtime.rlim_cur = 0;
    ASSERT_EQ(::setrlimit(RLIMIT_RTPRIO, &noRealtime), 0);

    const std::string busPath = dir_ / "bus";
    busAddress_ = "unix:path=" + busPath;
    ProcessOptions bus;
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + busAddress_};
    bus_ = std::make_unique<ChildProcess>(bus);
    struct stat info {};
    ASSERT_TRUE(waitUntil([&] { return ::stat(busPath.c_str(), &info) == 0; }, std::chrono::seconds(20)))
        << bus_->output();
    useBus(busAddress_);
    WriterPriority::forgetRealtimeKitAnswerForTesting();
  }

  void TearDown() override {
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Raising them back needs the privilege the test may not have: best effort.
    ::setrlimit(RLIMIT_RTTIME, &rttime_);
    ::setrlimit(RLIMIT_RTPRIO, &rtprio_);
  }

  // Set while no other thread of the test runs.
  void useBus(const std::string& address) { ::setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1); }

  void startStandIn(std::vector<std::string> options) {
    ProcessOptions kit;
    kit.argv = {"/usr/bin/python3", kStandIn};
    kit.argv.insert(kit.argv.end(), options.begin(), options.end());
    kit.env = {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}};
    kit_ = std::make_unique<ChildProcess>(kit);
    ASSERT_TRUE(waitUntil([&] { return kit_->output().find("ready") != std::string::npos; },
                          std::chrono::seconds(20)))
        << kit_->output();
  }

  std::vector<Request> requests() const { return kit_ ? requestsIn(kit_->output()) : std::vector<Request>{}; }

  std::string expectedRttime() const {
    const rlimit limit = rttimeLimitWithin(rttime_, kRttimeUsecMax);
    return std::to_string(limit.rlim_cur) + "/" + std::to_string(limit.rlim_max);
  }

  testing::TempDir dir_;
  std::string busAddress_;
  rlimit rtprio_{};
  rlimit rttime_{};
  std::unique_ptr<ChildProcess> bus_;
  std::unique_ptr<ChildProcess> kit_;
};

TEST(RttimeLimitForRealtimeKit, OnlyEverLowered) {
  struct Case {
    rlim_t soft, hard, expectedSoft, expectedHard;
  };
  for (const Case& c : std::vector<Case>{{RLIM_INFINITY, RLIM_INFINITY, 200000, 200000},
                                         {50000, RLIM_INFINITY, 50000, 200000},
                                         {RLIM_INFINITY, 100000, 100000, 100000},
                                         {300000, 300000, 200000, 200000}}) {
    const rlimit limited = rttimeLimitWithin({c.soft, c.hard}, 200000);
    EXPECT_EQ(limited.rlim_cur, c.expectedSoft) << c.soft << "/" << c.hard;
    EXPECT_EQ(limited.rlim_max, c.expectedHard) << c.soft << "/" << c.hard;
  }
}

TEST_F(WriterRealtimePriority, RefusedByTheSystemAsksRealtimeKitForTheCallingThread) {
  struct Case {
    const char* name;
    std::vector<std::string> standIn;  // empty: no service on the bus
    bool busExists;
    bool raised;
    int requestedPriority;  // 0: no request reaches the service
    const char* reasonAfterRefusal;
  };
  const std::vector<Case> cases = {
      {"granted", {"--max-priority", "20"}, true, true, 4, ""},
      {"granted at the service's most", {"--max-priority", "2"}, true, true, 2, ""},
      {"refused", {"--refuse"}, true, false, 4,
       " and RealtimeKit refused: org.freedesktop.DBus.Error.AccessDenied: refused by the test"},
      {"no service", {}, true, false, 0, " and no RealtimeKit (org.freedesktop.DBus.Error.ServiceUnknown: "},
      {"no bus", {}, false, false, 0, " and no RealtimeKit (no system bus: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kit_.reset();
    WriterPriority::forgetRealtimeKitAnswerForTesting();
    if (!c.standIn.empty()) startStandIn(c.standIn);
    useBus(c.busExists ? busAddress_ : "unix:path=" + (dir_ / "no-bus"));
    std::optional<WriterPriority> priority;
    pid_t tid = 0;
    runUnprivileged([&] {
      tid = ::gettid();
      priority = WriterPriority::raiseThisThread(4);
    });
    const RealtimeOutcome& outcome = priority->outcome();
    EXPECT_EQ(outcome.raised, c.raised) << outcome.reason;
    EXPECT_EQ(outcome.fromRealtimeKit, c.raised);
    if (c.raised) {
      EXPECT_EQ(outcome.priority, c.requestedPriority);
      EXPECT_EQ(outcome.reason, "");
    } else {
      EXPECT_EQ(outcome.reason.rfind(std::string("not permitted (RLIMIT_RTPRIO 0)") + c.reasonAfterRefusal, 0), 0u)
          << outcome.reason;
    }
    const auto made = requests();
    if (c.requestedPriority == 0) {
      EXPECT_TRUE(made.empty());
      continue;
    }
    ASSERT_EQ(made.size(), 1u) << kit_->output();
    EXPECT_EQ(made[0].thread, tid);
    EXPECT_EQ(made[0].priority, c.requestedPriority);
    EXPECT_EQ(made[0].rttime, expectedRttime());
    if (!c.raised) {
      // A refusal holds for the run: the next writer does not ask again.
      runUnprivileged([&] { priority = WriterPriority::raiseThisThread(4); });
      EXPECT_FALSE(priority->outcome().raised);
      EXPECT_EQ(requests().size(), 1u);
    }
  }
}

TEST_F(WriterRealtimePriority, LibpulsesLoopThreadStartedAfterAGrantIsRaisedToo) {
  startStandIn({});
  std::optional<Status> streamThreads;
  pid_t writer = 0, loop = 0, other = 0;
  runUnprivileged([&] {
    writer = ::gettid();
    WriterPriority priority = WriterPriority::raiseThisThread(4);
    ASSERT_TRUE(priority.outcome().fromRealtimeKit) << priority.outcome().reason;
    // Two threads started "by the open": libpulse's loop and some other.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    auto startNamed = [&](const char* name, pid_t& tid) {
      std::promise<pid_t> started;
      auto startedTid = started.get_future();
      std::thread thread([&started, released] {
        started.set_value(::gettid());
        released.wait();
      });
      ::pthread_setname_np(thread.native_handle(), name);
      tid = startedTid.get();
      return thread;
    };
    std::thread loopThread = startNamed("threaded-ml", loop);
    std::thread otherThread = startNamed("other", other);
    streamThreads = priority.raiseStreamThreads();
    release.set_value();
    loopThread.join();
    otherThread.join();
  });
  ASSERT_TRUE(streamThreads);
  EXPECT_FALSE(*streamThreads) << (*streamThreads)->message;
  const auto made = requests();
  ASSERT_EQ(made.size(), 2u) << kit_->output();
  EXPECT_EQ(made[0].thread, writer);
  EXPECT_EQ(made[1].thread, loop);
  EXPECT_EQ(made[1].comm, "threaded-ml");
  EXPECT_EQ(made[1].priority, 4);
}

// The real output on PulseAudio: its writer and libpulse's thread of the stream it
// opens both reach the service.
TEST_F(WriterRealtimePriority, APulseAudioStreamRaisesItsWriterAndLibpulsesThread) {
  if (!testing::pulseAudioAvailable()) GTEST_SKIP() << "no PulseAudio server (PULSE_SERVER unset)";
  startStandIn({});
  // A second of silence, looping: nothing other tests record can hear it.
  auto silence = PcmData::whole(std::vector<uint8_t>(44100 * 4, 0));
  Result<PlatformAudioTrackPtr> track = Error{"not started"};
  pid_t caller = 0;
  runUnprivileged([&] {
    caller = ::gettid();
    track = newPlatformAudioTrack(silence, true, false, 0, 1.0);
  });
  ASSERT_TRUE(track.ok()) << track.error().message;
  std::vector<Request> made;
  // The open returns only after both requests were answered; the wait is a safety net.
  EXPECT_TRUE(waitUntil([&] { return (made = requests()).size() >= 2; }, std::chrono::seconds(20)))
      << kit_->output();
  (*track)->Stop();
  ASSERT_EQ(made.size(), 2u) << kit_->output();
  EXPECT_NE(made[0].thread, caller);
  EXPECT_EQ(made[0].priority, 4);
  EXPECT_EQ(made[1].comm, "threaded-ml");
  EXPECT_EQ(made[1].priority, 4);
}

}  // namespace
}  // namespace corvane
