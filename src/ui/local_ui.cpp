#include "ui/local_ui.h"

#include "common/log.h"
#include "ui/embedded_page.h"
#include "ui/open_browser_linux.h"
#include "ui/tray_common.h"

namespace corvane::ui {

std::unique_ptr<UiServer> startLocalUI(UiBackend backend) {
  auto server = UiServer::start(std::move(backend), kPreferredUiPort, embeddedIndexHtml());
  if (!server) {
    logf("UI: Failed to start local UI server: {}\n", server.error().message);
    return nullptr;
  }
  const std::string url = (*server)->url();
  // The address is published before it is announced: whoever reads the line finds
  // the file (replaced whole, never seen half-written) and the tray finds the URL.
  setLocalUIURL(url);
  writeUIURLFile(url);
  logf("UI: Local control panel available at {}\n", url);
  if (auto err = openBrowser(url)) logf("UI: Could not open browser automatically: {}\n", err->message);
  return std::move(*server);
}

}  // namespace corvane::ui
