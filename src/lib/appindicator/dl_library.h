#pragma once
// A library opened with the dynamic loader, closed with its owner unless kept for the
// life of the process.
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace corvane::lib {

class DlLibrary {
 public:
  DlLibrary() = default;
  DlLibrary(DlLibrary&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  DlLibrary& operator=(DlLibrary&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  DlLibrary(const DlLibrary&) = delete;
  DlLibrary& operator=(const DlLibrary&) = delete;
  ~DlLibrary() { reset(); }

  /// Loads `name` with every symbol bound now and visible to later loads
  /// (RTLD_NOW | RTLD_GLOBAL); the error is the loader's message.
  static Result<DlLibrary> open(const std::string& name);

  explicit operator bool() const { return handle_ != nullptr; }
  /// The address of `name`, or nullptr when the library lacks it.
  void* symbol(const char* name) const;
  /// Keeps the library loaded for the rest of the process (its functions are in use).
  void keepForever() { handle_ = nullptr; }
  void reset() noexcept;

 private:
  explicit DlLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

/// The first of `names` that loads. None: the loader's message for the last attempt;
/// an empty list fails with "no Linux tray library names were provided".
Result<DlLibrary> dlopenFirst(const std::vector<std::string>& names);

}  // namespace corvane::lib
