#pragma once
// The output writer's scheduling priority. SCHED_RR where RLIMIT_RTPRIO or privilege
// allows it; where the system refuses (a desktop user's RLIMIT_RTPRIO is usually 0),
// granted by RealtimeKit over the system bus, as desktop audio clients get theirs.
// RealtimeKit's grant is not inherited, so libpulse's loop thread, which the writer's
// stream open starts, is raised on its own afterwards.
#include <sys/resource.h>
#include <sys/types.h>

#include <optional>
#include <vector>

#include "common/error.h"
#include "common/realtime_priority.h"
#include "lib/dbus/realtime_kit.h"

namespace corvane {

/// The RLIMIT_RTTIME that RealtimeKit accepts (at most `usecMax`, soft and hard) made
/// from `current`: only ever lowered, never raising a hard limit.
rlimit rttimeLimitWithin(rlimit current, rlim_t usecMax);

class WriterPriority {
 public:
  /// Raises the calling thread to SCHED_RR at `wanted` (or the most the system or
  /// RealtimeKit allows). When RealtimeKit granted it, keeps the connection and notes
  /// the process's threads, for raiseStreamThreads.
  static WriterPriority raiseThisThread(int wanted);

  const RealtimeOutcome& outcome() const { return outcome_; }

  /// Where RealtimeKit was missing or refused, later writers do not ask it again in this
  /// run; tests start over.
  static void forgetRealtimeKitAnswerForTesting();

  /// Raises libpulse's loop threads ("threaded-ml") started since raiseThisThread, when
  /// RealtimeKit raised the writer (otherwise they inherited its priority already), and
  /// closes the connection. A thread that ended meanwhile is no failure.
  Status raiseStreamThreads();

 private:
  RealtimeOutcome outcome_;
  std::optional<lib::RealtimeKit> kit_;
  std::vector<pid_t> threadsBefore_;
};

}  // namespace corvane
