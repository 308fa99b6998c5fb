#pragma once
// Bringing the control page up at start-up: the server on the loopback interface, its
// address published (log line, "corvane_ui_url.txt", the tray's open action) and the
// page opened in the desktop's browser.
#include <memory>

#include "ui/ui_backend.h"
#include "ui/ui_server.h"

namespace corvane::ui {

/// Starts the server on port 38473 or any free one, publishes its address and opens
/// it in a browser. Returns the running server, or nullptr (after its log line) when
/// no port could be had.
std::unique_ptr<UiServer> startLocalUI(UiBackend backend);

}  // namespace corvane::ui
