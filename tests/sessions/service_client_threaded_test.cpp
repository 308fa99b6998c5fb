/*
 * Runs 900 requests from six threads at once through one AppServiceClient. Its send hook hands
 * each encoded request to EchoRelay, which answers on its own thread in shuffled batches by
 * calling handleEvent. Each caller checks that its response echoes its own unique number, so
 * answers that arrive out of order must still reach the request that made them. A counter also
 * checks that each response's server time reached the updateServerTime hook.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <random>
#include <thread>

#include "common/dynamic_readers.h"
#include "sessions/service_client.h"

namespace corvane {
namespace {

/// Stands in for the relay and the receiver: takes posted messages and answers them
/// on its own thread, in a shuffled order, each answer echoing its request's payload.
class EchoRelay {
 public:
  // thread_ is declared last, so the mutex, condition variable, queue and flag already exist when
  // run() starts.
  explicit EchoRelay(AppServiceClient& client) : client_(client), thread_([this] { run(); }) {}
  // run() returns only once the queue is empty, so messages posted before destruction are still
  // answered before join returns.
  ~EchoRelay() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

  bool post(std::string_view encoded) {
    {
      std::lock_guard lock(mu_);
      posted_.emplace_back(encoded);
    }
    wake_.notify_all();
    return true;
  }

 private:
  void run() {
    // With a fixed seed the shuffle order is the same on every run.
    std::mt19937 random(7);
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !posted_.empty(); });
      if (posted_.empty()) return;
      std::vector<std::string> batch(posted_.begin(), posted_.end());
      posted_.clear();
      // handleEvent runs without the lock, so callers woken by an answer can post their next
      // request in the meantime.
      lock.unlock();
      std::shuffle(batch.begin(), batch.end(), random);
      for (const auto& text : batch) {
        // The encoded request is parsed as a JSON array, and its first element carries req_id and
        // payload.n.
        const json::Value message = json::parse(text).value().at(0);
        // The answer carries the request's req_id, its n as echo, and a server time of 5.
        json::Value event{{"channel", "service_response"},
                          {"req_id", message.at("req_id")},
                          {"response", {{"echo", message.at("payload").at("n")}, {"server_now_ms", 5}}}};
        client_.handleEvent(event);
        // A stray answer for nobody is passed on, never claimed.
        event["req_id"] = "app-nobody_1";
        EXPECT_FALSE(client_.handleEvent(event));
      }
      lock.lock();
    }
  }

  AppServiceClient& client_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::string> posted_;
  bool stopping_ = false;
  std::thread thread_;
};

TEST(ServiceClientThreaded, ConcurrentCallsEachGetTheirOwnAnswer) {
  AppServiceClient client;
  client.initialize("tok");
  std::atomic<int> serverTimes{0};
  EchoRelay relay(client);
  ServiceClientHooks hooks;
  hooks.send = [&](std::string_view encoded) { return relay.post(encoded); };
  hooks.updateServerTime = [&](int64_t) { serverTimes.fetch_add(1); };
  client.setHooks(std::move(hooks));

  constexpr int kThreads = 6;
  constexpr int kCallsEach = 150;
  std::atomic<int> matched{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCallsEach; ++i) {
        // i stays under 150, so each call's number is unique; for example, thread 2, call 7 gives
        // 200007.
        const int n = t * 100000 + i;
        ServiceCallResult result = client.request("svc", json::Value{{"n", n}});
        if (result.ok() && getInt64Value(*result.response, "echo", -1) == n) matched.fetch_add(1);
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(matched.load(), kThreads * kCallsEach);
  EXPECT_EQ(serverTimes.load(), kThreads * kCallsEach);
}

}  // namespace
}  // namespace corvane
