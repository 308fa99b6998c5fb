/*
 * Maps each parsed request to an answer. handle first checks Host, and for a POST carrying an
 * Origin also checks that Origin against the loopback names on the served port. It then picks a
 * handler by path, with the query stripped. Each API handler checks the method, calls the backend
 * and answers with the backend's JSON snapshot, so every reply carries the current state. Unknown
 * paths fall through to the page itself.
 */
#include "ui/ui_api.h"

#include <utility>

#include "common/json.h"
#include "sessions/session_codes.h"
#include "ui/request_body.h"

namespace corvane::ui {

namespace {

constexpr std::string_view kStatePath = "/api/state";
constexpr std::string_view kModePath = "/api/mode";
constexpr std::string_view kMutePath = "/api/audio/mute";
constexpr std::string_view kResyncPath = "/api/audio/resync";
constexpr std::string_view kShutdownPath = "/api/shutdown";

// With no '?', find gives npos and substr keeps the whole target; "/api/state?x=1" becomes
// "/api/state".
std::string_view pathOf(std::string_view target) { return target.substr(0, target.find('?')); }

UiAnswer methodNotAllowed() { return textErrorAnswer(405, "Method not allowed"); }

// "<name>:<port>" where the name matches one of the loopback names, ignoring case.
bool isLoopbackAuthority(std::string_view authority, unsigned port) {
  // For port 38473, "LOCALHOST:38473" passes, while a name without the port or an IPv6 form such
  // as "[::1]:38473" is refused.
  const std::string portText = ":" + std::to_string(port);
  if (!authority.ends_with(portText)) return false;
  std::string_view name = authority.substr(0, authority.size() - portText.size());
  return name == "127.0.0.1" || equalsIgnoringCase(name, "localhost");
}

}  // namespace

UiAnswer jsonAnswer(unsigned status, std::string jsonText) {
  UiAnswer answer;
  answer.status = status;
  answer.contentType = "application/json";
  answer.body = std::move(jsonText);
  answer.body += '\n';
  return answer;
}

UiAnswer jsonErrorAnswer(unsigned status, std::string_view message) {
  json::Value body = json::Value::object();
  body["error"] = std::string(message);
  return jsonAnswer(status, json::dump(body));
}

UiAnswer textErrorAnswer(unsigned status, std::string_view message) {
  UiAnswer answer;
  answer.status = status;
  answer.contentType = "text/plain; charset=utf-8";
  answer.noSniff = true;
  answer.body = std::string(message) + "\n";
  return answer;
}

bool isServedHost(std::string_view host, unsigned port) { return isLoopbackAuthority(host, port); }

bool isPageOrigin(std::string_view origin, unsigned port) {
  constexpr std::string_view scheme = "http://";
  if (origin.size() <= scheme.size() || !equalsIgnoringCase(origin.substr(0, scheme.size()), scheme)) return false;
  return isLoopbackAuthority(origin.substr(scheme.size()), port);
}

UiRoutes::UiRoutes(UiBackend backend, unsigned port, std::string_view page)
    : backend_(std::move(backend)), port_(port), page_(page) {}

// Every method but GET counts as blocking, including unknown methods that only end as 405 answers.
bool UiRoutes::mayBlock(const UiRequest& request) { return request.method != "GET"; }

UiAnswer UiRoutes::handle(const UiRequest& request) const {
  // Only the page itself may drive the API: a foreign name for this address (DNS
  // rebinding) is refused outright, and so is a POST sent by a page of another origin.
  // Requests without an Origin (command-line clients, the tray) are not from a page.
  if (!isServedHost(request.host, port_)) return textErrorAnswer(403, "Forbidden host");
  // A POST without Origin passes. GETs skip the origin check because their routes only read the
  // state or the page.
  if (request.method == "POST" && request.hasOrigin && !isPageOrigin(request.origin, port_)) {
    return textErrorAnswer(403, "Forbidden origin");
  }
  std::string_view path = pathOf(request.target);
  if (path == kStatePath) return handleState(request);
  if (path == kModePath) return handleMode(request);
  if (path == kMutePath) return handleAudioMute(request);
  if (path == kResyncPath) return handleAudioResync(request);
  if (path == kShutdownPath) return handleShutdown(request);
  // Any other path, "/" included, gets the page, so a GET to "/api/unknown" returns HTML rather
  // than a 404.
  return handleIndex(request);
}

UiAnswer UiRoutes::snapshotAnswer() const { return jsonAnswer(200, backend_.snapshotJson()); }

UiAnswer UiRoutes::handleIndex(const UiRequest& request) const {
  if (request.method != "GET") return methodNotAllowed();
  // An empty embedded page is answered with a 500 rather than an empty document.
  if (page_.empty()) return textErrorAnswer(500, "UI failed to load");
  UiAnswer answer;
  answer.contentType = "text/html; charset=utf-8";
  answer.body = std::string(page_);
  return answer;
}

UiAnswer UiRoutes::handleState(const UiRequest& request) const {
  if (request.method != "GET") return methodNotAllowed();
  return snapshotAnswer();
}

UiAnswer UiRoutes::handleMode(const UiRequest& request) const {
  if (request.method != "POST") return methodNotAllowed();
  auto body = decodeModeBody(request.body);
  if (!body) return jsonErrorAnswer(400, body.error().message);
  // Whatever normalization returns other than host or client is refused with a 400, and the join
  // code is used only for client.
  const std::string mode = normalizeSessionMode(body->mode);
  Status err;
  if (mode == "host") {
    err = backend_.configureHostMode();
  } else if (mode == "client") {
    err = backend_.configureClientMode(body->joinCode);
  } else {
    err = Error{"mode must be 'host' or 'client'"};
  }
  if (err) return jsonErrorAnswer(400, err->message);
  return snapshotAnswer();
}

UiAnswer UiRoutes::handleAudioMute(const UiRequest& request) const {
  if (request.method != "POST") return methodNotAllowed();
  // A body without a usable boolean toggles the mute state, so an empty POST flips it.
  if (auto muted = decodeMuteBody(request.body)) {
    backend_.setMuted(*muted);
  } else {
    backend_.toggleMuted();
  }
  return snapshotAnswer();
}

UiAnswer UiRoutes::handleAudioResync(const UiRequest& request) const {
  if (request.method != "POST") return methodNotAllowed();
  if (auto err = backend_.resyncAudio()) return jsonErrorAnswer(400, err->message);
  return snapshotAnswer();
}

UiAnswer UiRoutes::handleShutdown(const UiRequest& request) const {
  if (request.method != "POST") return methodNotAllowed();
  UiAnswer answer = jsonAnswer(200, R"({"ok":true})");
  // The shutdown is deferred to afterSent rather than called here, so the page still receives
  // {"ok":true} before the process begins to stop.
  answer.afterSent = backend_.requestShutdown;
  return answer;
}

}  // namespace corvane::ui
