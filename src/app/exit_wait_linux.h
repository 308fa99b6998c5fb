#pragma once
// Waiting for the end of the run: SIGINT, SIGTERM, or a quit request from the
// control page or the tray.

namespace corvane {

/// Puts one quit request into the one-slot queue without waiting; a request made
/// while one is already queued is dropped. Safe from any thread.
void requestShutdown() noexcept;

/// Blocks until SIGINT, SIGTERM or a quit request arrives. Afterwards both signals
/// have their default effect again, so a second one ends the process at once.
void waitForExit();

}  // namespace corvane
