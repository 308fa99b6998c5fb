#pragma once
// The owner of one libcurl easy handle. Options are set on get(); the handle is freed
// with its owner.
#include <curl/curl.h>

namespace corvane::curl {

/// curl_global_init, once per process, from whichever thread comes first.
void initializeOnce();

class Easy {
 public:
  /// A fresh handle; empty (false) when libcurl could not make one.
  Easy();
  ~Easy();
  Easy(Easy&& other) noexcept;
  Easy& operator=(Easy&& other) noexcept;
  Easy(const Easy&) = delete;
  Easy& operator=(const Easy&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }
  CURL* get() const { return handle_; }

  /// Drops every option; live connections and caches stay with the handle.
  void reset();

 private:
  CURL* handle_ = nullptr;
};

}  // namespace corvane::curl
