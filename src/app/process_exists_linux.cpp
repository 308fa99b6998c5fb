/*
 * Tells whether a process id is live by sending it signal 0.
 */
#include "app/process_exists_linux.h"

#include <signal.h>

#include <cerrno>

namespace corvane {

bool processExists(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  return errno == EPERM;
}

}  // namespace corvane
