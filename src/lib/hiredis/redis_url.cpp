#include "lib/hiredis/redis_url.h"

#include <charconv>

namespace corvane::hiredis {

namespace {

// True only when the whole text is one decimal number in [minimum, maximum]: "12x", "" and
// out-of-range values all fail.
bool parseNumber(std::string_view text, int minimum, int maximum, int& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && out >= minimum && out <= maximum;
}

}  // namespace

Result<ServerAddress> parseRedisUrl(std::string_view url) {
  auto bad = [&](const char* why) { return Error{"bad Redis URL \"" + std::string(url) + "\": " + why}; };
  constexpr std::string_view scheme = "redis://";
  if (url.substr(0, scheme.size()) != scheme) return bad("it must start with redis://");
  std::string_view rest = url.substr(scheme.size());
  ServerAddress address;
  if (size_t slash = rest.find('/'); slash != std::string_view::npos) {
    std::string_view db = rest.substr(slash + 1);
    if (!db.empty() && !parseNumber(db, 0, 1000000, address.database)) return bad("the database must be a number");
    rest = rest.substr(0, slash);
  }
  // rfind, so a password may itself hold an @. In the example, credentials ":pw" loses everything
  // up to its colon and becomes "pw", and rest becomes "h:6380".
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view credentials = rest.substr(0, at);
    // Only a password: "user:password" names a user, which this relay does not send.
    if (size_t colon = credentials.find(':'); colon != std::string_view::npos) credentials.remove_prefix(colon + 1);
    address.password = std::string(credentials);
    rest = rest.substr(at + 1);
  }
  std::string_view host = rest;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return bad("an unclosed [");
    host = rest.substr(1, close - 1);
    rest = rest.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return bad("a port must follow ]");
  } else if (size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    rest = rest.substr(colon);
  } else {
    rest = {};
  }
  if (!rest.empty() && !parseNumber(rest.substr(1), 1, 65535, address.port)) return bad("the port must be 1 to 65535");
  if (host.empty()) return bad("no host");
  address.host = std::string(host);
  return address;
}

std::string printable(const ServerAddress& address) {
  // Brackets an IPv6 host so its colons are not read as the port separator.
  std::string host = address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
  return "redis://" + std::string(address.password.empty() ? "" : ":***@") + host + ":" +
         std::to_string(address.port) + "/" + std::to_string(address.database);
}

}  // namespace corvane::hiredis
