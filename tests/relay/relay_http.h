#pragma once
// HTTP to the relay over 127.0.0.1 with libcurl, the way the daemon talks to it:
// form-encoded "json_payload" posts, receive polls, the "X-Corvane-Client" header.
#include <curl/curl.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace corvane::testing {

struct HttpResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  std::string contentType;
  long newConnections = 0;  ///< connections curl opened for this request (0: reused)

  /// The body as JSON, when it is JSON.
  /// The body as JSON, read without the daemon's nesting bound: tests look at exactly
  /// what the relay answered, deep events included.
  std::optional<json::Value> json() const {
    auto value = json::Value::parse(body, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
  }
  /// The body as JSON without the relay's time, which every send answer carries.
  std::optional<json::Value> jsonWithoutServerTime() const {
    auto value = json();
    if (value && value->is_object()) value->erase("server_now_ms");
    return value;
  }
};

/// A receive answer taken apart.
struct Envelope {
  std::vector<json::Value> events;
  int64_t lastEventId = 0;
  int64_t serverNow = 0;
  int64_t serverNowMs = 0;
};
/// The envelope in `result`; fails the current test when the body is not one.
Envelope envelopeOf(const HttpResult& result);

/// "name=value" with the value percent-encoded and spaces as "+", like the daemon.
std::string formField(std::string_view name, std::string_view value);

/// One client token on one kept-alive connection.
class RelayClient {
 public:
  /// An empty `token` leaves the "X-Corvane-Client" header out.
  RelayClient(std::string baseUrl, std::string token);
  ~RelayClient();
  RelayClient(const RelayClient&) = delete;
  RelayClient& operator=(const RelayClient&) = delete;

  /// POST send.php with the form field json_payload = `payload`.
  HttpResult send(std::string_view payload);
  /// POST to `path` with `body` as it is (form content type), plus `headers`.
  HttpResult post(std::string_view path, std::string_view body, const std::vector<std::string>& headers = {});
  /// GET receive.php?since=S&since_id=I.
  HttpResult receive(int64_t since, int64_t sinceId);
  HttpResult get(std::string_view pathAndQuery);
  /// DELETE or other methods.
  HttpResult request(std::string_view method, std::string_view path);
  /// The whole request's time limit (60 s unless set).
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  /// How long curl waits for "100 Continue" before sending a larger body anyway.
  void setExpectContinueTimeout(std::chrono::milliseconds timeout);

 private:
  HttpResult perform(std::string_view path, const std::vector<std::string>& headers);

  std::string baseUrl_;
  std::string token_;
  std::chrono::milliseconds timeout_{60000};
  CURL* curl_;
};

/// A receive poll in flight, driven without threads (curl multi), so a test can post
/// while the poll is held and then see it answered.
class PendingPoll {
 public:
  PendingPoll(const std::string& baseUrl, const std::string& token, int64_t since, int64_t sinceId);
  ~PendingPoll();
  PendingPoll(const PendingPoll&) = delete;
  PendingPoll& operator=(const PendingPoll&) = delete;

  /// Drives the transfer for up to `timeout`; true once the whole answer is in.
  bool waitDone(std::chrono::milliseconds timeout);
  const HttpResult& result() const { return result_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  curl_slist* headers_ = nullptr;
  HttpResult result_;
  bool done_ = false;
};

}  // namespace corvane::testing
