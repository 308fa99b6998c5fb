#pragma once
// The process-wide logger: "YYYY/MM/DD HH:MM:SS message" lines, to standard output
// and "corvane.log" beside the executable once configured, standard error before.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

/// Opens "corvane.log" beside the executable (append, 0644). On any failure the
/// logger keeps writing to standard error, silently.
void configureLogging();

/// Writes one message as a line. A newline is appended unless the message ends
/// with one; a leading newline yields a line holding only the date and time.
/// Thread-safe: lines are never interleaved.
void logLine(std::string_view message);

template <typename... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

/// Flushes the log file to disk and closes it; later lines go to standard error.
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
