#pragma once
// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines, to standard output
// and "corvane.log" beside the executable once configured, standard error before.
// The file gets every line, written by the caller; the console gets them from a
// writer thread and drops what it cannot take (see log_console.h), so a stalled or
// closed standard output never holds up a caller. At 10 MiB "corvane.log" becomes
// "corvane.log.1" (replacing the older one) and a new "corvane.log" begins.
#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

inline constexpr uint64_t kLogRotateBytes = 10 * 1024 * 1024;

/// Opens "corvane.log" beside the executable (append, 0644). On any failure the
/// logger keeps writing to standard error, silently.
void configureLogging();

/// Opens "corvane.log" in `directory` as the log file, rotated once a line would take
/// it past `rotateAtBytes` (0: never). False when it cannot be opened.
bool openLogFile(const std::string& directory, uint64_t rotateAtBytes = kLogRotateBytes);

/// Writes one message as a line. A newline is appended unless the message ends
/// with one; a leading newline yields a line holding only the date and time.
/// Thread-safe: lines are never interleaved.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

/// Flushes the log file to disk and closes it, then gives the console writer a
/// second at most to write what is queued; later lines go to standard error.
void closeLogFile();

/// Flushes and closes the log file using only async-signal-safe calls (fault handler).
void closeLogFileFromSignal() noexcept;
/// Writes raw text to every log destination using only async-signal-safe calls.
void logRawFromSignal(const char* text, size_t length) noexcept;

/// Writes symbolised frames to every log destination (fault handler).
void logBacktraceFromSignal(void* const* frames, int count) noexcept;

/// Tests observe lines here (called with each whole formatted line, under the log lock).
void setLogObserverForTesting(std::function<void(std::string_view)> observer);

}  // namespace corvane
