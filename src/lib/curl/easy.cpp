/*
 * Owns one libcurl easy handle, calling curl_global_init once before any is made; a move leaves
 * its source null so only one owner frees it.
 */
#include "lib/curl/easy.h"

#include <mutex>
#include <utility>

namespace corvane::curl {

void initializeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Easy::Easy() {
  initializeOnce();
  handle_ = curl_easy_init();
}

Easy::~Easy() {
  if (handle_) curl_easy_cleanup(handle_);
}

Easy::Easy(Easy&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Easy& Easy::operator=(Easy&& other) noexcept {
  // Without this check, a self-move would free the handle it then keeps.
  if (this != &other) {
    if (handle_) curl_easy_cleanup(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

void Easy::reset() {
  if (handle_) curl_easy_reset(handle_);
}

}  // namespace corvane::curl
