#include "common/thread_entry.h"

#include <exception>

#include "common/log.h"

namespace corvane {

namespace {

void logStopped(std::string_view what, const char* error) noexcept {
  try {
    logf("{} stopped: {}\n", what, error);
  } catch (...) {  // no memory left even for the line: the thread still ends quietly
  }
}

}  // namespace

bool runGuarded(std::string_view what, const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    logStopped(what, e.what());
  } catch (...) {
    logStopped(what, "unknown error");
  }
  return false;
}

}  // namespace corvane
