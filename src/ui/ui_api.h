#pragma once
// The control page's routes as plain functions from a read request to its answer: the
// page at "/" (and every other path), the JSON API under "/api/", the method checks
// and the refusal of requests that do not come from the page itself. No sockets here;
// ui_server.h carries these over HTTP.
#include <functional>
#include <string>
#include <string_view>

#include "ui/ui_backend.h"

namespace corvane::ui {

struct UiRequest {
  std::string method;  ///< as sent, e.g. "GET"
  std::string target;  ///< path and query
  std::string host;    ///< "Host" header, empty when absent
  std::string origin;  ///< "Origin" header
  bool hasOrigin = false;
  std::string body;
};

struct UiAnswer {
  unsigned status = 200;
  std::string contentType;
  std::string body;
  bool noSniff = false;  ///< "X-Content-Type-Options: nosniff" (plain-text errors)
  /// Runs once the answer has been written (the quit request goes out after its reply).
  std::function<void()> afterSent;
};

/// Every JSON answer: the text plus one line feed, "application/json".
UiAnswer jsonAnswer(unsigned status, std::string jsonText);
/// {"error": message}.
UiAnswer jsonErrorAnswer(unsigned status, std::string_view message);
/// The HTTP server's standard plain-text error: the message and a line feed.
UiAnswer textErrorAnswer(unsigned status, std::string_view message);

/// Whether `host` names the address being served: "127.0.0.1:PORT" or "localhost:PORT".
bool isServedHost(std::string_view host, unsigned port);
/// Whether `origin` is the page's own: "http://127.0.0.1:PORT" or "http://localhost:PORT".
bool isPageOrigin(std::string_view origin, unsigned port);

class UiRoutes {
 public:
  /// `page` is the embedded document served at "/"; it must outlive the routes.
  UiRoutes(UiBackend backend, unsigned port, std::string_view page);

  /// The answer to one request. Blocks as long as the backend call it makes (a join
  /// or "Fix Audio" waits on the relay).
  UiAnswer handle(const UiRequest& request) const;
  /// True for requests whose handling may block (they are run off the network thread).
  static bool mayBlock(const UiRequest& request);

 private:
  UiAnswer handleIndex(const UiRequest& request) const;
  UiAnswer handleState(const UiRequest& request) const;
  UiAnswer handleMode(const UiRequest& request) const;
  UiAnswer handleAudioMute(const UiRequest& request) const;
  UiAnswer handleAudioResync(const UiRequest& request) const;
  UiAnswer handleShutdown(const UiRequest& request) const;
  UiAnswer snapshotAnswer() const;

  UiBackend backend_;
  unsigned port_;
  std::string_view page_;
};

}  // namespace corvane::ui
