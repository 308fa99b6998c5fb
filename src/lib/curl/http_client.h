#pragma once
// A small HTTP client on libcurl: one overall time-out per request, a cap on what is
// kept of an answer, redirects never followed, safe for many threads at once, and a
// result that tells a time-out apart from every other failure.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane {

/// One request header, sent exactly as given.
struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

/// What the server answered.
struct HttpResponse {
  int statusCode = 0;
  /// "200 OK": the code, a space and the reason phrase as received.
  std::string statusLine;
  std::string body;
  /// Set when the headers arrived but the connection failed before the body was whole;
  /// `body` holds what was read.
  std::optional<std::string> bodyError;
  /// The wait a "Retry-After" header asked for (seconds, or a date turned into seconds).
  std::optional<std::chrono::seconds> retryAfter;
};

/// Why no response arrived.
struct HttpFailure {
  /// The overall time-out (or a connect time-out) ran out.
  bool timedOut = false;
  /// "GET \"url\": reason" style text for the logs.
  std::string message;
  /// The status code when the status line arrived before the failure (an answer too
  /// large, or cut off or timed out in its headers or body); 0 when none did. A 200
  /// here tells a caller that the server took the request.
  int statusCode = 0;
};

/// The most kept of one answer's body: far above any real relay answer, small enough
/// that a server streaming without end cannot grow the process.
inline constexpr size_t kMaxAnswerBytes = size_t{64} << 20;

/// Either a response (any status code but a redirect) or a failure to get one.
class HttpResult {
 public:
  HttpResult(HttpResponse response) : response_(std::move(response)) {}
  HttpResult(HttpFailure failure) : failure_(std::move(failure)) {}

  bool hasResponse() const { return response_.has_value(); }
  const HttpResponse& response() const { return *response_; }
  HttpResponse& response() { return *response_; }
  bool timedOut() const { return !response_ && failure_.timedOut; }
  const HttpFailure& failure() const { return failure_; }

 private:
  std::optional<HttpResponse> response_;
  HttpFailure failure_;
};

/// Thread-safe: every thread talks through its own long-lived libcurl handle, so
/// connections are kept alive per thread and never shared between threads.
///
/// Failures (no response): the time-out running out at any point, the body included;
/// an answer larger than `maxAnswerBytes` (refused as soon as its Content-Length says
/// so, else when the bytes read pass it); any redirect (3xx), which is never followed,
/// so the request and its headers never reach another server.
class HttpClient {
 public:
  /// `timeout` bounds the whole request: connect, send, headers and body. With
  /// `keepWaiting`, a request gives up (a failure, not a time-out) within about a second
  /// of it answering false; it is called on the requesting thread.
  explicit HttpClient(std::chrono::milliseconds timeout, size_t maxAnswerBytes = kMaxAnswerBytes,
                      std::function<bool()> keepWaiting = {});

  std::chrono::milliseconds timeout() const { return timeout_; }
  size_t maxAnswerBytes() const { return maxAnswerBytes_; }

  HttpResult get(const std::string& url, const HttpHeaders& headers = {}) const;
  /// No "Expect: 100-continue" is sent, whatever the body size.
  HttpResult post(const std::string& url, const HttpHeaders& headers, std::string_view body) const;

 private:
  HttpResult perform(const char* method, const std::string& url, const HttpHeaders& headers,
                     const std::string_view* body) const;

  std::chrono::milliseconds timeout_;
  size_t maxAnswerBytes_;
  std::function<bool()> keepWaiting_;
};

/// application/x-www-form-urlencoded value: unreserved characters kept, space as '+',
/// every other byte as %XX (upper-case hex).
std::string formUrlEncode(std::string_view value);

}  // namespace corvane
