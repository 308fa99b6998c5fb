#pragma once
// The control page's address, shared by the server that publishes it and the tray
// that opens it.
#include <string>

#include "common/error.h"

namespace corvane::ui {

inline constexpr const char* kUiUrlFileName = "corvane_ui_url.txt";

/// Stores the page's address (once the server listens). Safe from any thread.
void setLocalUIURL(const std::string& url);
/// The page's address; empty until the server listens.
std::string currentUIURL();

/// Writes url + "\n" to "corvane_ui_url.txt" in `directory` (mode 0644), replacing
/// what was there; failures are ignored.
void writeUIURLFile(const std::string& directory, const std::string& url);
/// The same beside the running executable; nothing when its folder is unknown.
void writeUIURLFile(const std::string& url);

/// Opens the current address in a browser; "local UI URL is not ready" before the
/// server listens (and forever when it could not).
Status openCurrentUI();

}  // namespace corvane::ui
