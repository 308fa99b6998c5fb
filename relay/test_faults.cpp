/*
 * Decides for each request whether an injected failure answers it, and builds that failing answer.
 */
#include "relay/test_faults.h"

namespace corvane::relay {

namespace {

constexpr const char* kProxyErrorPage =
    "<!DOCTYPE html>\n<html>\n<head><title>502 Bad Gateway</title></head>\n"
    "<body>\n<center><h1>502 Bad Gateway</h1></center>\n<hr><center>nginx</center>\n</body>\n</html>\n";

}  // namespace

std::optional<HttpAnswer> FaultInjector::failureFor(Endpoint endpoint) {
  if (!faults_.failing() || !affects(endpoint)) return std::nullopt;
  // A failCount of -1 never stops failing; a failCount of 2 fails two requests and then serves
  // normally. One counter covers both endpoints.
  if (faults_.failCount >= 0 && failed_ >= faults_.failCount) return std::nullopt;
  ++failed_;
  // The HTML page replaces failBody, and the status becomes 502 when htmlError is set without a
  // failStatus.
  if (faults_.htmlError) {
    return HttpAnswer{faults_.failStatus != 0 ? faults_.failStatus : 502, kProxyErrorPage, "text/html"};
  }
  // The content type is guessed from the first byte of the body, so the default "Injected failure"
  // goes out as text/plain.
  bool looksLikeJson = !faults_.failBody.empty() && (faults_.failBody[0] == '{' || faults_.failBody[0] == '[');
  return HttpAnswer{faults_.failStatus, faults_.failBody, looksLikeJson ? "application/json" : "text/plain"};
}

}  // namespace corvane::relay
