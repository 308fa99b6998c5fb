/*
 * Sends one HTTP request per call through a fresh curl easy handle and collects the status, the
 * content type, the raw header block and the body into a UiReply. Each call sets up and frees its
 * own handle and header list, so nothing is kept between requests. hasHeader then searches that
 * header block for a whole line, ignoring case on both sides.
 */
#include "ui_http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace corvane::testing {

namespace {

// curl calls this for the body and for each header line alike, with `out` pointing at the string
// to grow. Returning the full byte count tells curl everything was taken; any other count would
// make it abort the transfer.
size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

}  // namespace

bool UiReply::hasHeader(const std::string& line) const {
  // The "\r\n" after the searched text stops a prefix from matching a longer value, e.g. "nosniff"
  // inside "nosniffx".
  return lowered(headers).find(lowered(line) + "\r\n") != std::string::npos;
}

UiReply httpRequest(const std::string& method, const std::string& url, const std::string& body,
                    const std::vector<std::string>& headers) {
  UiReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  // No "Expect: 100-continue" and no default form type unless the test sets one.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 20000L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET" || !body.empty()) {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method != "GET") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
  reply.curlCode = curl_easy_perform(curl);
  // The status stays 0 when no answer arrived, as with a timeout or a refused connection.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  char* type = nullptr;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type);
  // The type string belongs to the handle, so it is copied before curl_easy_cleanup frees it.
  if (type) reply.contentType = type;
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace corvane::testing
