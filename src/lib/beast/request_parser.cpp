#include "lib/beast/request_parser.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <string>

namespace corvane::beast_http {

namespace http = boost::beast::http;

namespace {

class RequestErrorCategory : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.http_request"; }
  std::string message(int value) const override {
    switch (static_cast<RequestError>(value)) {
      case RequestError::repeated_field:
        return "a field that must appear once was repeated";
      case RequestError::storing_failed:
        return "the request could not be stored";
    }
    return "unknown request error";
  }
};

// Runs one parser callback; whatever it throws becomes an error code, so Beast's read
// operation completes with it rather than unwinding through the event loop.
template <typename Step>
auto guarded(boost::beast::error_code& ec, Step&& step) -> decltype(step()) {
  try {
    return step();
  } catch (...) {
    ec = RequestError::storing_failed;
    return decltype(step())();
  }
}

boost::beast::string_view trimmed(boost::beast::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// What a field line takes on the wire: "name: value" and its line end.
constexpr size_t kFieldFraming = 4;
// What a request line takes besides its method and target: two spaces, "HTTP/1.1" and
// the line end.
constexpr size_t kRequestLineFraming = 12;

}  // namespace

const boost::system::error_category& requestErrorCategory() {
  static const RequestErrorCategory category;
  return category;
}

boost::system::error_code make_error_code(RequestError error) {
  return {static_cast<int>(error), requestErrorCategory()};
}

RequestParser::RequestParser(const RequestLimits& limits)
    : headerLimit_(limits.headerBytes), singleFields_(limits.singleFields) {
  singleFields_.push_back(field::host);
  header_limit(static_cast<std::uint32_t>(std::min<size_t>(limits.headerBytes, UINT32_MAX)));
  body_limit(limits.bodyBytes);
}

bool RequestParser::count(size_t bytes, error_code& ec) {
  headerBytes_ += bytes;
  if (headerBytes_ <= headerLimit_) return true;
  ec = http::error::header_limit;
  return false;
}

void RequestParser::on_request_impl(http::verb method, string_view methodText, string_view target, int version,
                                    error_code& ec) {
  if (!count(methodText.size() + target.size() + kRequestLineFraming, ec)) return;
  guarded(ec, [&] {
    message_.target(target);
    if (method == http::verb::unknown) {
      message_.method_string(methodText);
    } else {
      message_.method(method);
    }
    message_.version(static_cast<unsigned>(version));
  });
}

void RequestParser::on_response_impl(int, string_view, int, error_code& ec) {
  ec = http::error::bad_method;  // a request parser never reads a status line
}

void RequestParser::on_field_impl(field name, string_view nameText, string_view value, error_code& ec) {
  if (!count(nameText.size() + value.size() + kFieldFraming, ec)) return;
  // Trailer fields are held to the limit and then dropped: merged into the header they
  // could stand in for a header field the client did not send.
  if (inTrailer_) return;
  if (name != field::unknown && std::find(singleFields_.begin(), singleFields_.end(), name) != singleFields_.end() &&
      message_.find(name) != message_.end()) {
    ec = RequestError::repeated_field;
    return;
  }
  guarded(ec, [&] { message_.insert(name, nameText, value); });
}

void RequestParser::on_header_impl(error_code& ec) {
  inTrailer_ = true;
  // Beast treats any coding list ending in "chunked" as chunked and any other one as
  // no body at all; a proxy in front may read either differently. Only one coding is
  // understood here, so only it is accepted, and only where it is the sole framing.
  auto codings = message_.equal_range(field::transfer_encoding);
  if (codings.first == codings.second) return;
  const bool single = std::next(codings.first) == codings.second;
  const bool chunkedOnly = single && boost::beast::iequals(trimmed(codings.first->value()), "chunked");
  const bool withLength = message_.find(field::content_length) != message_.end();
  if (!chunkedOnly || withLength || message_.version() < 11) ec = http::error::bad_transfer_encoding;
}

void RequestParser::on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) {
  // The parser has already held a declared length to the body limit.
  if (contentLength) guarded(ec, [&] { message_.body().reserve(static_cast<size_t>(*contentLength)); });
}

size_t RequestParser::on_body_impl(string_view body, error_code& ec) {
  return guarded(ec, [&] {
    message_.body().append(body.data(), body.size());
    return body.size();
  });
}

void RequestParser::on_chunk_header_impl(std::uint64_t, string_view, error_code&) {}

size_t RequestParser::on_chunk_body_impl(std::uint64_t, string_view body, error_code& ec) {
  return on_body_impl(body, ec);
}

void RequestParser::on_finish_impl(error_code&) {}

}  // namespace corvane::beast_http
