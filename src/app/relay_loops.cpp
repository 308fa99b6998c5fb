#include "app/relay_loops.h"

#include <fmt/format.h>

#include <string>
#include <thread>
#include <utility>

#include "common/thread_entry.h"

namespace corvane {

namespace {

// Runs one loop on a detached thread that shares `loops`. The loop marks itself done
// in a group of its own; the thread releases the shared slot once the loop has ended,
// however it ended, so the slot is released exactly once.
template <typename Loop>
void startLoopThread(const std::shared_ptr<RelayLoops>& loops, std::string what, Loop loop) {
  loops->stopped.add();
  std::thread([loops, what = std::move(what), loop = std::move(loop)] {
    WaitGroup own;
    own.add();
    runGuarded(what, [&] { loop(*loops, own); });
    loops->stopped.done();
  }).detach();
}

}  // namespace

RelayLoops::RelayLoops(std::vector<MonitoredMod> modList, std::string relayUrl, std::string clientToken,
                       const RunFlag& runFlag)
    : mods(std::move(modList)), running(runFlag), relay(std::move(relayUrl), std::move(clientToken), runFlag) {}

void startRelayLoops(const std::shared_ptr<RelayLoops>& loops) {
  for (size_t i = 0; i < loops->mods.size(); ++i) {
    startLoopThread(loops, fmt::format("Sender: Outbox sender for mod {}", loops->mods[i].Name),
                    [i](RelayLoops& shared, WaitGroup& own) {
                      pollOutboxAndSend(shared.mods[i], own, shared.relay, shared.handlers, shared.running);
                    });
  }
  startLoopThread(loops, "Sender: Status heartbeat", [](RelayLoops& shared, WaitGroup& own) {
    broadcastBridgeStatusLoop(shared.mods, own, shared.status, shared.running);
  });
  startLoopThread(loops, "Receiver: Server receiver", [](RelayLoops& shared, WaitGroup& own) {
    fetchFromServerLoop(shared.mods, own, shared.relay, shared.receiverHooks, shared.running);
  });
}

}  // namespace corvane
