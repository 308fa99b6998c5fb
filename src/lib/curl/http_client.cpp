#include "lib/curl/http_client.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <utility>

#include "lib/curl/ca_bundle.h"
#include "lib/curl/easy.h"
#include "lib/curl/slist.h"

namespace corvane {

namespace {

// Each thread keeps one easy handle for its whole life: libcurl keeps the
// connections of a handle alive between requests, and a handle must never be
// used by two threads at once.
CURL* threadHandle() {
  thread_local curl::Easy handle;
  return handle.get();
}

// Reason phrases for answers that carry none (HTTP/2 has no reason phrase).
const char* standardReason(int code) {
  switch (code) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Collects the answer of one request while libcurl receives it.
struct Transfer {
  explicit Transfer(size_t maxBody) : maxBody(maxBody) {}

  size_t maxBody;
  int statusCode = 0;
  std::string statusLine;
  std::string body;
  bool headersComplete = false;
  /// The body passed maxBody: the transfer was stopped there.
  bool tooLarge = false;

  void headerLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a 1xx): forget the earlier one.
      headersComplete = false;
      body.clear();
      auto space = line.find(' ');
      std::string_view rest = space == std::string_view::npos ? std::string_view{} : line.substr(space + 1);
      while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
      statusCode = std::atoi(std::string(rest.substr(0, 3)).c_str());
      statusLine = std::string(rest);
      if (statusLine.size() <= 3) {
        const char* reason = standardReason(statusCode);
        statusLine = std::to_string(statusCode) + (*reason ? std::string(" ") + reason : std::string());
      }
      return;
    }
    if (line.empty() && statusCode >= 200) headersComplete = true;
  }
};

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  static_cast<Transfer*>(user)->headerLine(std::string_view(data, size * count));
  return size * count;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  // A body without a stated length (chunked, or until close) is stopped at the cap:
  // answering less than was given makes libcurl end the transfer with a write error.
  if (bytes > transfer->maxBody - transfer->body.size()) {
    transfer->tooLarge = true;
    return 0;
  }
  // Grow by doubling, never past the cap: what is held stays within it.
  std::string& body = transfer->body;
  if (body.size() + bytes > body.capacity()) {
    body.reserve(std::min(transfer->maxBody, std::max(body.capacity() * 2, body.size() + bytes)));
  }
  body.append(data, bytes);
  return bytes;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(user))() ? 0 : 1;
}

std::string locationOf(CURL* curl) {
  char* location = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) return location;
  return "an unknown location";
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout, size_t maxAnswerBytes, std::function<bool()> keepWaiting)
    : timeout_(timeout), maxAnswerBytes_(maxAnswerBytes), keepWaiting_(std::move(keepWaiting)) {
  curl::initializeOnce();
}

HttpResult HttpClient::get(const std::string& url, const HttpHeaders& headers) const {
  return perform("GET", url, headers, nullptr);
}

HttpResult HttpClient::post(const std::string& url, const HttpHeaders& headers, std::string_view body) const {
  return perform("POST", url, headers, &body);
}

HttpResult HttpClient::perform(const char* method, const std::string& url, const HttpHeaders& headers,
                               const std::string_view* body) const {
  CURL* curl = threadHandle();
  if (!curl) return HttpFailure{false, std::string(method) + " \"" + url + "\": cannot create an HTTP handle"};
  // Reset keeps the handle's live connections and caches, drops every option.
  curl_easy_reset(curl);

  curl::Slist headerList;
  for (const auto& header : headers) headerList.append(header.name + ": " + header.value);
  Transfer transfer(maxAnswerBytes_);
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A libcurl from another distribution (the release bundle's) may look for the CA
  // certificates where this system has none.
  if (const auto& caBundle = curl::systemCaBundleFallback()) curl_easy_setopt(curl, CURLOPT_CAINFO, caBundle->c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  // Redirects are never followed: the client token and the payload go to the one
  // server the caller named, and a 3xx answer is reported as a failure below.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // An answer that states a larger length is refused before its body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswerBytes_));
  if (body) {
    // An empty "Expect:" stops libcurl from waiting for "100 Continue" on large bodies.
    headerList.append("Expect:");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.get());

  if (keepWaiting_) {
    // libcurl calls this about once a second while nothing arrives, and more often
    // while data flows; a false answer ends the transfer there.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &keepWaiting_);
  }
  CURLcode code = curl_easy_perform(curl);
  const bool cancelled = code == CURLE_ABORTED_BY_CALLBACK && keepWaiting_;
  // Nothing of this request may outlive it inside the reused handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  const std::string request = std::string(method) + " \"" + url + "\": ";
  if (cancelled) return HttpFailure{false, request + "given up: the caller stopped waiting", transfer.statusCode};
  // Failures after the status line carry its code: what the server decided is known.
  const int status = transfer.statusCode;
  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return HttpFailure{false, request + fmt::format("answer larger than {} bytes", maxAnswerBytes_), status};
  }
  std::string reason = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
  // The time-out bounds the whole request: running out while the body still arrives
  // is a time-out too, never a response cut short.
  if (code == CURLE_OPERATION_TIMEDOUT) return HttpFailure{true, request + reason, status};
  if (code != CURLE_OK && !transfer.headersComplete) return HttpFailure{false, request + reason, status};
  if (transfer.statusCode >= 300 && transfer.statusCode < 400) {
    return HttpFailure{false, request + "redirect (" + transfer.statusLine + ") to " + locationOf(curl) +
                                  " not followed", status};
  }
  HttpResponse response;
  response.statusCode = transfer.statusCode;
  response.statusLine = std::move(transfer.statusLine);
  response.body = std::move(transfer.body);
  if (code != CURLE_OK) response.bodyError = reason;
  curl_off_t retryAfter = 0;
  if (curl_easy_getinfo(curl, CURLINFO_RETRY_AFTER, &retryAfter) == CURLE_OK && retryAfter > 0) {
    response.retryAfter = std::chrono::seconds(retryAfter);
  }
  return response;
}

std::string formUrlEncode(std::string_view value) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(value.size() * 3 / 2);
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0x0f]);
    }
  }
  return out;
}

}  // namespace corvane
