#pragma once
// Realtime scheduling for threads that feed a sound card: on a machine whose cores the
// game keeps busy, a writer at normal priority waits its turn behind them and the
// sound server runs dry. Raised only where the system allows it without asking
// (RLIMIT_RTPRIO, or the privilege to ignore it); elsewhere the thread stays as it was.
// Where the system refuses, the audio output asks RealtimeKit (audio/writer_priority.h).
#include <string>

namespace corvane {

struct RealtimeOutcome {
  bool raised = false;
  int priority = 0;    ///< the SCHED_RR priority taken when raised
  std::string reason;  ///< why not, when not raised
  bool notPermitted = false;     ///< the system refused it (EPERM): someone else may grant it
  bool fromRealtimeKit = false;  ///< granted by RealtimeKit, so not inherited by later threads
};

/// Puts the calling thread on SCHED_RR at `wanted`, or at the highest priority
/// RLIMIT_RTPRIO allows when that is lower. Threads the caller starts afterwards inherit
/// it, so a thread that raises itself must not start other programs.
RealtimeOutcome raiseThisThreadToRealtime(int wanted);

}  // namespace corvane
