// Runs the real tray on its own for the tray's tests: the page address is the first
// argument, a quit request prints "quit requested", and "tray ended" follows once the
// tray's loop returns.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/log.h"
#include "ui/tray_common.h"
#include "ui/tray_linux.h"

int main(int argc, char** argv) {
  if (argc > 1) corvane::ui::setLocalUIURL(argv[1]);
  corvane::ui::runLinuxTray([] {
    std::printf("quit requested\n");
    std::fflush(stdout);
  });
  std::printf("tray ended\n");
  std::fflush(stdout);
  corvane::closeLogFile();  // the console writer passes on what is queued
  // GTK keeps its allocations to the end of the process: leave without a leak report.
  std::_Exit(0);
}
