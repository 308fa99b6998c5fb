#pragma once
// The console side of the logger (standard output, or standard error before the log
// file is open). A terminal can be paused and a pipe can fill up or lose its reader,
// so no caller of the logger ever writes to the console itself: lines wait in a
// bounded queue that one writer thread drains. When the queue is full, or a write
// fails (a closed pipe), the line is dropped for the console only; the log file,
// written by the caller, keeps every line.
#include <chrono>
#include <string>

namespace corvane {

/// The largest number of bytes waiting for the console; lines beyond it are dropped.
inline constexpr size_t kLogConsoleQueueBytes = 256 * 1024;

/// Queues `line` for the console descriptor `fd` without waiting. Thread-safe; takes
/// only the queue's own short lock (a leaf).
void postToConsole(int fd, std::string line);

/// Waits until every queued line was written (or dropped), at most `bound`: a stalled
/// console costs the end of the process no more than that. True when all got out.
bool flushConsole(std::chrono::milliseconds bound);

/// Async-signal-safe best effort for the fault handler: writes `text` to `fd` only
/// when the descriptor is ready to take it, so a stalled console cannot hang it.
void writeConsoleFromSignal(int fd, const char* text, size_t length) noexcept;
/// True when `fd` can take a short write now (async-signal-safe).
bool consoleReadyFromSignal(int fd) noexcept;

}  // namespace corvane
