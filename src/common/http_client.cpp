#include "common/http_client.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace corvane {

namespace {

void initializeCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Each thread keeps one easy handle for its whole life: libcurl keeps the
// connections of a handle alive between requests, and a handle must never be
// used by two threads at once.
CURL* threadHandle() {
  struct Handle {
    CURL* curl = nullptr;
    ~Handle() {
      if (curl) curl_easy_cleanup(curl);
    }
  };
  thread_local Handle handle;
  if (!handle.curl) {
    initializeCurlOnce();
    handle.curl = curl_easy_init();
  }
  return handle.curl;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  void add(const std::string& line) {
    if (auto* grown = curl_slist_append(list, line.c_str())) list = grown;
  }
};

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
  int statusCode = 0;
  std::string statusLine;
  std::string body;
  bool headersComplete = false;

  void headerLine(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new response begins (after a 1xx or a followed redirect): forget the earlier one.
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
  static_cast<Transfer*>(user)->body.append(data, size * count);
  return size * count;
}

}  // namespace

HttpClient::HttpClient(std::chrono::milliseconds timeout) : timeout_(timeout) { initializeCurlOnce(); }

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

  HeaderList headerList;
  for (const auto& header : headers) headerList.add(header.name + ": " + header.value);
  Transfer transfer;
  char errorBuffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  // A redirected post stays a post: the payload must not turn into a bare GET.
  curl_easy_setopt(curl, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  if (body) {
    // An empty "Expect:" stops libcurl from waiting for "100 Continue" on large bodies.
    headerList.add("Expect:");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headerList.list);

  CURLcode code = curl_easy_perform(curl);
  // Nothing of this request may outlive it inside the reused handle.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);

  std::string reason = errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(code));
  if (code != CURLE_OK && !transfer.headersComplete) {
    return HttpFailure{code == CURLE_OPERATION_TIMEDOUT, std::string(method) + " \"" + url + "\": " + reason};
  }
  HttpResponse response;
  response.statusCode = transfer.statusCode;
  response.statusLine = std::move(transfer.statusLine);
  response.body = std::move(transfer.body);
  if (code != CURLE_OK) response.bodyError = reason;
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
