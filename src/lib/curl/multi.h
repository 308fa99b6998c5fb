#pragma once
// One transfer at a time driven through a libcurl multi handle, so that its wait can
// also watch a descriptor of the caller's. curl_easy_perform wakes its thread every
// second while a transfer idles (a long poll that the relay holds open does for most
// of its life); this waits for the socket, libcurl's own timers or the descriptor only.
#include <curl/curl.h>

namespace corvane::curl {

class Multi {
 public:
  /// A fresh handle; empty (false) when libcurl could not make one.
  Multi();
  ~Multi();
  Multi(const Multi&) = delete;
  Multi& operator=(const Multi&) = delete;

  explicit operator bool() const { return handle_ != nullptr; }

  /// Runs the transfer `easy` (options set) to its end, like curl_easy_perform. When
  /// `cancelFd` (unless -1) turns readable first, the transfer is dropped, `cancelled`
  /// is set and CURLE_ABORTED_BY_CALLBACK returned. The connections it used stay with
  /// this handle for the next transfer.
  CURLcode perform(CURL* easy, int cancelFd, bool& cancelled);

 private:
  CURLM* handle_ = nullptr;
};

}  // namespace corvane::curl
