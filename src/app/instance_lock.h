#pragma once
// The single-instance lock: ".corvane.lock" beside the executable, created
// exclusively, holding {"pid":..,"created_at":..,"executable":".."}; locks left
// behind by a crashed copy are recovered.
#include <string>

#include "common/error.h"

namespace corvane {

/// True when this process now holds the lock beside the executable; logs its own
/// reason otherwise.
bool createLockFile();
/// The same in an explicit folder (tests; `exePath` goes into the record).
bool createLockFileIn(const std::string& dir, const std::string& exePath);

/// Truncates the open lock file and writes the lock record, flushed to disk.
Status writeLockFileState(int fd, const std::string& exePath);

/// True when the caller may try to create the lock file again (it was stale and is
/// gone, or it vanished meanwhile).
bool tryRecoverStaleLock(const std::string& path);

/// Closes and deletes the lock file if this process holds it; safe to repeat.
void releaseLockFile();
/// The same from a fault handler: only async-signal-safe calls.
void releaseLockFileFromSignal() noexcept;

}  // namespace corvane
