#include "lib/curl/multi.h"

#include "lib/curl/easy.h"

namespace corvane::curl {

namespace {

// The longest single wait: libcurl shortens it to its own next timer (the transfer's
// time-out among them), so this bounds nothing but a wait with no timer at all.
constexpr int kLongestWaitMs = 60 * 60 * 1000;

}  // namespace

Multi::Multi() {
  initializeOnce();
  handle_ = curl_multi_init();
}

Multi::~Multi() {
  if (handle_) curl_multi_cleanup(handle_);
}

CURLcode Multi::perform(CURL* easy, int cancelFd, bool& cancelled) {
  cancelled = false;
  if (curl_multi_add_handle(handle_, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  while (true) {
    int active = 0;
    if (curl_multi_perform(handle_, &active) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (active == 0) {
      int left = 0;
      result = CURLE_RECV_ERROR;  // a transfer that ended without a message: never seen
      while (CURLMsg* message = curl_multi_info_read(handle_, &left)) {
        if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
      }
      break;
    }
    curl_waitfd cancel{cancelFd, CURL_WAIT_POLLIN, 0};
    const unsigned extra = cancelFd >= 0 ? 1 : 0;
    if (curl_multi_poll(handle_, extra ? &cancel : nullptr, extra, kLongestWaitMs, nullptr) != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      break;
    }
    if (cancel.revents & CURL_WAIT_POLLIN) {
      cancelled = true;
      result = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
  }
  curl_multi_remove_handle(handle_, easy);
  return result;
}

}  // namespace corvane::curl
