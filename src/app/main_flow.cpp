#include "app/main_flow.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include "app/client_identity.h"
#include "app/exit_wait_linux.h"
#include "app/fatal_guard.h"
#include "app/instance_lock.h"
#include "audio/audio_commands.h"
#include "common/log.h"
#include "common/wait_group.h"
#include "discovery/auto_detect.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/outbox_sender.h"
#include "mailbox/receiver.h"
#include "mailbox/relay_client.h"
#include "mailbox/relay_settings.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockRefusedWait = 10s;
constexpr auto kNoModsWait = 20s;
constexpr auto kLoopStopBound = 5s;

// The run flag: loops end between their steps once it goes false.
std::atomic<bool> isRunning{false};
// New on every start, never stored; the status heartbeat carries it to the mods.
std::string bridgeInstanceID;

void mainFlow() {
  logLine("--- Starting Corvane ---");

  if (!createLockFile()) {
    logLine("Another instance of Corvane is already running.");
    logLine("Exiting in 10 seconds...");
    std::this_thread::sleep_for(kLockRefusedWait);
    return;
  }

  auto token = loadOrCreateClientToken();
  if (!token) {
    logf("Failed to initialize client receive token: {}\n", token.error().message);
    releaseLockFile();
    std::this_thread::sleep_for(kLockRefusedWait);
    return;
  }
  const std::string clientReceiveToken = std::move(*token);
  bridgeInstanceID = generateRuntimeInstanceID();
  const RelayClient relay(relayBaseUrl(), clientReceiveToken, isRunning);

  const std::vector<MonitoredMod> mods = autoDetectModPaths();
  if (mods.empty()) {
    logLine("CRITICAL: Auto-detect failed to find any Trailmakers mod folders.");
    logLine("Please ensure Trailmakers is installed via Steam and at least one mod is installed.");
    logLine("Exiting in 20 seconds...");
    releaseLockFile();
    std::this_thread::sleep_for(kNoModsWait);
    return;
  }
  logf("Config loaded. Monitoring {} compatible mod folder(s).\n", mods.size());

  isRunning.store(true);
  WaitGroup loops;
  // The loops are waited for with a bound; threads still running after it end with
  // the process, so they are detached rather than joined.
  OutboxHandlers handlers;
  handlers.audioCommand = [](const MonitoredMod& mod, const json::Value& message) {
    return handleAudioCommand(mod, message);
  };
  for (const auto& mod : mods) {
    loops.add();
    std::thread(pollOutboxAndSend, std::cref(mod), std::ref(loops), std::cref(relay), std::cref(handlers),
                std::cref(isRunning))
        .detach();
  }
  const ReceiverHooks receiverHooks;
  loops.add();
  std::thread(fetchFromServerLoop, std::cref(mods), std::ref(loops), std::cref(relay), std::cref(receiverHooks),
              std::cref(isRunning))
      .detach();

  waitForExit();
  logLine("\nReceived exit signal. Shutting down...");

  isRunning.store(false);
  releaseLockFile();

  if (loops.waitFor(kLoopStopBound)) {
    logLine("All loops stopped.");
  } else {
    logLine("Shutdown timed out. Forcing exit.");
  }

  cleanupInboxOutbox(mods);
  logLine("Thanks for using Corvane");
  closeLogFile();
  // Threads still running (a receiver in a long poll) use the values of this
  // function: end the process here, without unwinding them.
  std::_Exit(0);
}

}  // namespace

int runCorvane() {
  configureLogging();
  armFatalErrorGuard();
  try {
    mainFlow();
  } catch (...) {
    handleFatalException(std::current_exception());
  }
  closeLogFile();
  // Background tasks still running (a receiver in a long poll, playback threads)
  // end with the process; nothing waits for them.
  std::_Exit(0);
}

}  // namespace corvane
