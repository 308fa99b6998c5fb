/*
 * Keeps the page's address in a process-wide string behind a reader-writer lock, writes it to a
 * file beside the executable, and lets the tray's open action read it back.
 */
#include "ui/tray_common.h"

#include <mutex>
#include <shared_mutex>

#include "common/paths.h"
#include "ui/open_browser_linux.h"

namespace corvane::ui {

namespace {

std::shared_mutex localUIURLMutex;
std::string localUIURL;

}  // namespace

void setLocalUIURL(const std::string& url) {
  std::unique_lock lock(localUIURLMutex);
  localUIURL = url;
}

std::string currentUIURL() {
  std::shared_lock lock(localUIURLMutex);
  return localUIURL;
}

void writeUIURLFile(const std::string& directory, const std::string& url) {
  (void)replaceFileAtomically(joinPath({directory, kUiUrlFileName}), url + "\n", 0644);
}

void writeUIURLFile(const std::string& url) {
  auto directory = executableDir();
  if (!directory) return;
  writeUIURLFile(*directory, url);
}

Status openCurrentUI() {
  std::string url = currentUIURL();
  if (url.empty()) return Error{"local UI URL is not ready"};
  return openBrowser(url);
}

}  // namespace corvane::ui
