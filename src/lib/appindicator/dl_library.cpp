/*
 * Wraps dlopen and dlsym in an owning handle; dlopenFirst tries the names in order and reports the
 * last loader message.
 */
#include "lib/appindicator/dl_library.h"

#include <dlfcn.h>

namespace corvane::lib {

Result<DlLibrary> DlLibrary::open(const std::string& name) {
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (!handle) {
    const char* message = ::dlerror();
    // dlerror may return nothing; the name-based text is used in that case.
    return Error{message ? message : name + ": cannot be loaded"};
  }
  return DlLibrary(handle);
}

void* DlLibrary::symbol(const char* name) const {
  if (!handle_) return nullptr;
  ::dlerror();
  return ::dlsym(handle_, name);
}

void DlLibrary::reset() noexcept {
  // The handle is set to null before closing, so a second reset does nothing.
  if (handle_) ::dlclose(std::exchange(handle_, nullptr));
}

Result<DlLibrary> dlopenFirst(const std::vector<std::string>& names) {
  if (names.empty()) return Error{"no Linux tray library names were provided"};
  Error last;
  for (const auto& name : names) {
    auto library = DlLibrary::open(name);
    if (library) return library;
    last = library.error();
  }
  return last;
}

}  // namespace corvane::lib
