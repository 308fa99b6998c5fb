#include "common/realtime_priority.h"

#include <sched.h>
#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace corvane {

RealtimeOutcome raiseThisThreadToRealtime(int wanted) {
  RealtimeOutcome outcome;
  int priority = wanted;
  rlimit limit{};
  // An unprivileged thread may go up to the soft limit; a privileged one ignores it,
  // so a limit of 0 is still worth one try.
  if (::getrlimit(RLIMIT_RTPRIO, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur > 0 &&
      static_cast<int>(limit.rlim_cur) < priority) {
    priority = static_cast<int>(limit.rlim_cur);
  }
  sched_param param{};
  param.sched_priority = priority;
  // On Linux, pid 0 names the calling thread, not the whole process. Without
  // SCHED_RESET_ON_FORK: the kernel applies that flag to new threads as well, and the
  // threads the caller starts (libpulse's, which moves the audio) must keep the priority.
  if (::sched_setscheduler(0, SCHED_RR, &param) != 0) {
    const int err = errno;
    outcome.reason = std::strerror(err);
    outcome.notPermitted = err == EPERM;
    if (err == EPERM) outcome.reason = "not permitted (RLIMIT_RTPRIO " + std::to_string(limit.rlim_cur) + ")";
    return outcome;
  }
  outcome.raised = true;
  outcome.priority = priority;
  return outcome;
}

}  // namespace corvane
