#pragma once
// Opening a page in the desktop's browser through the usual launchers. A launcher is
// started and left to run: it is reaped in the background, never waited for.
#include <string>
#include <vector>

#include "common/error.h"

namespace corvane::ui {

/// One launcher: argv[0] is looked up on the executable search path.
using LaunchCommand = std::vector<std::string>;

/// "xdg-open URL", then "gio open URL".
std::vector<LaunchCommand> browserCommands(const std::string& url);

/// Starts the first command that can be started and succeeds at once (its exit status
/// is never examined). Empty commands are skipped; with none tried it fails with "no
/// browser launch commands available", else with every start error, one per line.
Status tryBrowserCommands(const std::vector<LaunchCommand>& commands);

/// tryBrowserCommands(browserCommands(url)).
Status openBrowser(const std::string& url);

}  // namespace corvane::ui
