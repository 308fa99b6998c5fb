#pragma once
// The guard against a fatal error: an escaping exception in the main flow, or a
// fault signal (invalid memory access, abort, ...) anywhere. It logs
// "Fatal panic: <error>" with a stack dump, releases the lock, flushes and closes
// the log file and ends the process with status 0.
#include <exception>

namespace corvane {

/// Installs the fault-signal handlers (on an alternate stack). Call once, early.
void armFatalErrorGuard();

/// The guard's steps for an exception caught at the top of the main flow. Does not return.
[[noreturn]] void handleFatalException(const std::exception_ptr& error);

}  // namespace corvane
