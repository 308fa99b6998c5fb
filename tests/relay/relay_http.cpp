/*
 * Implements the libcurl helpers the relay tests use. RelayClient keeps one easy handle for its
 * whole life, so successive calls can reuse a connection. Each call sets its method options and
 * then goes through perform, which adds the token header, runs the transfer, copies the status,
 * connection count and content type into an HttpResult, and resets per-call options so the next
 * call starts clean. PendingPoll runs one receive on a multi handle that waitDone drives in short
 * slices, so a test can make other requests while the poll is outstanding. envelopeOf and
 * formField turn receive bodies into Envelopes and build form fields.
 */
#include "relay_http.h"

#include <gtest/gtest.h>

namespace corvane::testing {

namespace {

// Global libcurl init runs once, through the function-local static in ensureCurl, when the first
// client or poll is constructed; nothing here ever calls the global cleanup.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureCurl() { static CurlGlobal global; }

// Write callback: appends each chunk to the string set as WRITEDATA. Returning size*count tells
// curl every byte was taken; any other count would abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Options shared by RelayClient and PendingPoll. NOSIGNAL keeps curl's time-outs from using
// signals. The 60 s limit stands only for PendingPoll; RelayClient::perform overrides it at once.
void prepare(CURL* curl, const std::string& url, HttpResult& result) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 60000L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
}

// status stays 0 when no response arrived. contentType stays empty when the answer had no
// Content-Type header.
void finish(CURL* curl, CURLcode code, HttpResult& result) {
  result.code = code;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &result.newConnections);
  char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) result.contentType = type;
}

// Returns nullptr when the token is empty and there are no extras. The caller owns the list and
// may free it only after the transfer no longer uses it.
curl_slist* clientHeaders(const std::string& token, const std::vector<std::string>& extra) {
  curl_slist* headers = nullptr;
  if (!token.empty()) headers = curl_slist_append(headers, ("X-Corvane-Client: " + token).c_str());
  for (const auto& header : extra) headers = curl_slist_append(headers, header.c_str());
  return headers;
}

}  // namespace

// On a body that is not an envelope, this records a non-fatal failure and returns an empty
// Envelope so the test can go on. Missing numeric fields read as 0.
Envelope envelopeOf(const HttpResult& result) {
  Envelope envelope;
  auto body = result.json();
  if (!body || !body->is_object() || !body->contains("events") || !(*body)["events"].is_array()) {
    ADD_FAILURE() << "not a receive envelope (status " << result.status << "): " << result.body;
    return envelope;
  }
  for (const auto& event : (*body)["events"]) envelope.events.push_back(event);
  envelope.lastEventId = body->value("last_event_id", int64_t{0});
  envelope.serverNow = body->value("server_now", int64_t{0});
  envelope.serverNowMs = body->value("server_now_ms", int64_t{0});
  return envelope;
}

// Letters, digits and "-._~" pass through, a space becomes "+", and every other byte becomes %XX
// in upper case, one escape per byte of multi-byte text. Example: `[{"` becomes "%5B%7B%22".
std::string formField(std::string_view name, std::string_view value) {
  static const char* hex = "0123456789ABCDEF";
  std::string out(name);
  out.push_back('=');
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // High nibble then low nibble: '[' is 0x5B, so c >> 4 gives '5' and c & 15 gives 'B'.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// One easy handle per client, reused by every call, which is what lets connections stay alive
// between requests.
RelayClient::RelayClient(std::string baseUrl, std::string token)
    : baseUrl_(std::move(baseUrl)), token_(std::move(token)) {
  ensureCurl();
  curl_ = curl_easy_init();
}

RelayClient::~RelayClient() { curl_easy_cleanup(curl_); }

// prepare points the shared handle's URL and write target at this call's fresh result before
// anything else, so no earlier call's body leaks in.
HttpResult RelayClient::perform(std::string_view path, const std::vector<std::string>& extraHeaders) {
  HttpResult result;
  prepare(curl_, baseUrl_ + std::string(path), result);
  // Replaces prepare's fixed 60 s with the client's own limit from setTimeout.
  curl_easy_setopt(curl_, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_slist* headers = clientHeaders(token_, extraHeaders);
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers);
  CURLcode code = curl_easy_perform(curl_);
  finish(curl_, code, result);
  // The list is detached from the handle before it is freed, so the handle never keeps a pointer
  // to freed memory.
  curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  // Clears any method request() set, so a later get or post is not sent under that method.
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, nullptr);
  return result;
}

HttpResult RelayClient::send(std::string_view payload) {
  return post("/trailmakers/corvane/send.php", formField("json_payload", payload));
}

// Content-Type comes first and caller headers after it. The size is set before COPYPOSTFIELDS so
// curl copies exactly body.size() bytes; the copy lets the temporary string die at the end of the
// statement.
HttpResult RelayClient::post(std::string_view path, std::string_view body, const std::vector<std::string>& headers) {
  std::vector<std::string> all = {"Content-Type: application/x-www-form-urlencoded"};
  all.insert(all.end(), headers.begin(), headers.end());
  curl_easy_setopt(curl_, CURLOPT_POST, 1L);
  curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl_, CURLOPT_COPYPOSTFIELDS, std::string(body).c_str());
  return perform(path, all);
}

// Example: receive(0, 5) asks for "receive.php?since=0&since_id=5".
HttpResult RelayClient::receive(int64_t since, int64_t sinceId) {
  return get("/trailmakers/corvane/receive.php?since=" + std::to_string(since) + "&since_id=" + std::to_string(sinceId));
}

// HTTPGET switches the reused handle back to GET after any earlier post.
HttpResult RelayClient::get(std::string_view pathAndQuery) {
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  return perform(pathAndQuery, {});
}

// HTTPGET comes first so a leftover post body does not go out with, for example, DELETE. The
// custom verb only renames the method, and perform clears it afterwards.
HttpResult RelayClient::request(std::string_view method, std::string_view path) {
  curl_easy_setopt(curl_, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  return perform(path, {});
}

// This stays set on the handle for every later post from this client.
void RelayClient::setExpectContinueTimeout(std::chrono::milliseconds timeout) {
  curl_easy_setopt(curl_, CURLOPT_EXPECT_100_TIMEOUT_MS, static_cast<long>(timeout.count()));
}

// Owns its own multi and easy handles, separate from any RelayClient. headers_ is kept until
// destruction because curl reads the list for the whole transfer. The closing zero-time waitDone
// runs curl_multi_perform once so the transfer has already started when the constructor returns.
PendingPoll::PendingPoll(const std::string& baseUrl, const std::string& token, int64_t since, int64_t sinceId) {
  ensureCurl();
  multi_ = curl_multi_init();
  easy_ = curl_easy_init();
  prepare(easy_,
          baseUrl + "/trailmakers/corvane/receive.php?since=" + std::to_string(since) +
              "&since_id=" + std::to_string(sinceId),
          result_);
  headers_ = clientHeaders(token, {});
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
  curl_multi_add_handle(multi_, easy_);
  waitDone(std::chrono::milliseconds(0));
}

// The easy handle leaves the multi before either is cleaned up, and the header list is freed last,
// once no handle can use it.
PendingPoll::~PendingPoll() {
  curl_multi_remove_handle(multi_, easy_);
  curl_easy_cleanup(easy_);
  curl_multi_cleanup(multi_);
  curl_slist_free_all(headers_);
}

// Each round runs the transfer, collects any completion, then waits in curl_multi_poll for at most
// 100 ms or the time left. For example, 250 ms gives waits of 100, 100 and 50. A zero timeout
// performs once without waiting. Once done_ is set, later calls return true without touching curl.
bool PendingPoll::waitDone(std::chrono::milliseconds timeout) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!done_) {
    int running = 0;
    curl_multi_perform(multi_, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      // data.result is the finished transfer's CURLcode; finish records it together with the
      // status and content type.
      if (message->msg == CURLMSG_DONE) {
        finish(easy_, message->data.result, result_);
        done_ = true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (done_ || left.count() <= 0) break;
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(std::min<int64_t>(left.count(), 100)), nullptr);
  }
  return done_;
}

}  // namespace corvane::testing
