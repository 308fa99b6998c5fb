#include "app/main_flow.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "app/client_identity.h"
#include "app/control_panel_backend.h"
#include "app/exit_wait_linux.h"
#include "app/fatal_guard.h"
#include "app/instance_lock.h"
#include "app/relay_loops.h"
#include "audio/audio_commands.h"
#include "audio/audio_manager.h"
#include "common/dynamic_readers.h"
#include "common/clock.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/run_flag.h"
#include "common/version.h"
#include "discovery/auto_detect.h"
#include "mailbox/mailbox_files.h"
#include "mailbox/receive_cursor.h"
#include "mailbox/relay_settings.h"
#include "sessions/audio_session_manager.h"
#include "sessions/service_client.h"
#include "sessions/session_codes.h"
#include "ui/local_ui.h"
#include "ui/tray_linux.h"

namespace corvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kLockRefusedWait = 10s;
constexpr auto kNoModsWait = 20s;
constexpr auto kLoopStopBound = 5s;

// The run flag: loops end between their steps once it goes false.
RunFlag isRunning{false};
// New on every start, never stored; the status heartbeat carries it to the mods.
std::string bridgeInstanceID;

// A session event is the session manager's whatever becomes of it: never merged into an
// inbox, also when it names another session or the manager could not start.
bool isAudioSessionEvent(const json::Value& event) {
  return event.is_object() && asciiLowered(getStringValue(event, "channel")) == "audio_session_event";
}

// Connects the session machinery to the relay loops, the audio manager and the heartbeat.
void wireSessions(const std::shared_ptr<RelayLoops>& loops) {
  ServiceClientHooks serviceHooks;
  // The service client is process-wide and outlives the main flow: it keeps the loops.
  serviceHooks.send = [loops](std::string_view encoded) { return loops->relay.sendToServer(encoded); };
  serviceHooks.updateServerTime = [](int64_t serverNowMs) { sessionAudio().updateServerTime(serverNowMs); };
  appServices().setHooks(std::move(serviceHooks));
  // Every send post is a round trip for the server clock; an empty post is its probe.
  loops->relay.setExchangeObserver([](const SendExchange& exchange) {
    auto us = [](std::chrono::steady_clock::time_point at) {
      return std::chrono::duration_cast<std::chrono::microseconds>(at.time_since_epoch()).count();
    };
    sessionAudio().addRelayRoundTrip(us(exchange.sent), us(exchange.answered), exchange.serverNowMs);
  });
  sessionAudio().setRelayClockProbe([loops] { return loops->relay.probe(); });

  loops->handlers.syncCommand = [](const MonitoredMod& mod, const json::Value& message) {
    return sessionAudio().handleLocalSyncedCommand(mod, message);
  };
  loops->handlers.currentMode = [] { return sessionAudio().currentMode(); };
  loops->receiverHooks.updateServerTime = [](int64_t serverNowMs) { sessionAudio().updateServerTime(serverNowMs); };
  loops->receiverHooks.handleServiceEvent = [](const json::Value& event) { return appServices().handleEvent(event); };
  loops->receiverHooks.handleSessionEvent = [](const json::Value& event) {
    const bool consumed = sessionAudio().handleServerEvent(event);
    return consumed || isAudioSessionEvent(event);
  };
  loops->status.instanceID = bridgeInstanceID;
  loops->status.snapshot = [] { return sessionAudio().bridgeStatusSnapshot(); };
  bridgeAudio().setTrackFinishedHandler([](const std::string& key, const std::string& eventType) {
    sessionAudio().handleTrackFinished(key, eventType);
  });
}

// Resumes the receive cursor a recent run left beside the executable, and keeps it
// there once each answer's events are in every inbox: what the relay still holds for
// this player when the daemon restarts (after a crash too) is fetched, not skipped.
void keepReceiveCursorAcrossRestarts(const std::shared_ptr<RelayLoops>& loops, const std::string& relayUrl) {
  auto dir = executableDir();
  if (!dir) return;
  const std::string path = joinPath({*dir, kReceiveCursorFile});
  LoadedReceiveCursor saved = loadReceiveCursor(path, relayUrl, unixSeconds());
  switch (saved.problem) {
    case SavedCursorProblem::None:
      setReceiveCursor(*saved.cursor);
      logf("Receiver: Resuming from the receive cursor saved {} s ago.\n", saved.ageSeconds);
      break;
    case SavedCursorProblem::Missing:
      break;
    case SavedCursorProblem::Unreadable:
      logf("Receiver: Ignoring the saved receive cursor: {}\n", saved.detail);
      break;
    case SavedCursorProblem::OtherRelay:
      logLine("Receiver: The saved receive cursor belongs to another relay; starting from now.");
      break;
    case SavedCursorProblem::TooOld:
      logf("Receiver: The saved receive cursor is {} s old, beyond the relay's {} s retention; starting from now.\n",
           saved.ageSeconds, kRelayRetention.count());
      break;
  }
  // Runs on the receiver's inbox delivery thread only; one line per failure until it changes.
  auto lastFailure = std::make_shared<std::string>();
  loops->receiverHooks.cursorMerged = [path, relayUrl, lastFailure](const ReceiveCursor& cursor) {
    const Status error = saveReceiveCursor(path, cursor, relayUrl, unixSeconds());
    const std::string failure = error ? error->message : std::string();
    if (!failure.empty() && failure != *lastFailure) {
      logf("Receiver: Failed to save the receive cursor: {}\n", failure);
    }
    *lastFailure = failure;
  };
}

void mainFlow() {
  logLine("--- Starting Corvane ---");
  logf("Corvane version {}\n", corvaneVersion());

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
  std::string clientReceiveToken = std::move(*token);
  appServices().initialize(clientReceiveToken, unixMillis());
  bridgeInstanceID = generateRuntimeInstanceID();
  std::string relayUrl = relayBaseUrl();

  std::vector<MonitoredMod> mods = autoDetectModPaths();
  if (mods.empty()) {
    logLine("CRITICAL: Auto-detect failed to find any Trailmakers mod folders.");
    logLine("Please ensure Trailmakers is installed via Steam and at least one mod is installed.");
    logLine("Exiting in 20 seconds...");
    releaseLockFile();
    std::this_thread::sleep_for(kNoModsWait);
    return;
  }
  logf("Config loaded. Monitoring {} compatible mod folder(s).\n", mods.size());

  const Status sessionInitError = sessionAudio().initialize(mods);
  if (sessionInitError) logf("Audio Session: Initialization failed: {}\n", sessionInitError->message);

  // Everything the loop threads use is shared with them: a loop still running after
  // the bounded wait below never touches an object of this function.
  auto loops = std::make_shared<RelayLoops>(std::move(mods), std::move(relayUrl), std::move(clientReceiveToken),
                                            isRunning);
  loops->handlers.audioCommand = [](const MonitoredMod& mod, const json::Value& message) {
    return handleAudioCommand(mod, message);
  };
  wireSessions(loops);
  keepReceiveCursorAcrossRestarts(loops, loops->relay.baseUrl());
  isRunning.store(true);
  startRelayLoops(loops);
  if (!sessionInitError) sessionAudio().start(isRunning);

  // The control page (published and opened in a browser), then the tray.
  std::unique_ptr<ui::UiServer> controlPanel = ui::startLocalUI(controlPanelBackend(loops->mods));
  ui::startTray([] { requestShutdown(); });

  waitForExit();
  logLine("\nReceived exit signal. Shutting down...");
  // From here on no page request changes the mode or the sound.
  if (controlPanel) controlPanel->stop();

  // Leaving and suspending are service calls: their answers come through the receiver,
  // so the relay loops still run here.
  sessionAudio().shutdown();
  isRunning.store(false);
  releaseLockFile();

  if (loops->stopped.waitFor(kLoopStopBound)) {
    logLine("All loops stopped.");
  } else {
    logLine("Shutdown timed out. Forcing exit.");
  }

  cleanupInboxOutbox(loops->mods);
  logLine("Thanks for using Corvane");
}

}  // namespace

int runCorvane() {
  // A closed standard output (a pipe whose reader went away) must not end the process:
  // a failed write returns EPIPE instead. Also covers TLS writes on a closed socket,
  // which libcurl cannot guard when it runs without signals.
  ::signal(SIGPIPE, SIG_IGN);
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
