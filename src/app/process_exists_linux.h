#pragma once
#include <sys/types.h>

namespace corvane {

/// True when a process with this id exists, including one of another user
/// (signal 0 answers "operation not permitted").
bool processExists(pid_t pid);

}  // namespace corvane
