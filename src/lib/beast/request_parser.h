#pragma once
// An HTTP/1.1 request parser for servers that face untrusted clients. Beast's own
// request_parser merges trailer fields into the header without any bound (a trailer
// value of 64 KiB throws out of the read operation, and many smaller ones grow without
// limit) and lets framing through that a proxy in front may read differently. This one:
//  - holds the start line, header fields and trailer fields together to one limit;
//    trailer fields are counted, then dropped (neither server uses them);
//  - accepts a Transfer-Encoding only when it is exactly "chunked" (any letter case),
//    never beside a Content-Length, never in an HTTP/1.0 request;
//  - refuses a request that repeats a field that must appear once (Host, and what the
//    caller adds);
//  - turns any exception while storing the request into an error code, so the read
//    operation completes with an error instead of throwing out of a handler.
// The caller answers every error with a 4xx and closes the connection: after a framing
// error, where the next request begins is unknown.
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <system_error>
#include <vector>

namespace corvane::beast_http {

/// Errors of this parser beyond Beast's own (header_limit, body_limit,
/// bad_transfer_encoding, ...).
enum class RequestError {
  repeated_field = 1,  ///< a field that must appear once came twice
  storing_failed,      ///< storing the request threw (out of memory and the like)
};
const boost::system::error_category& requestErrorCategory();
boost::system::error_code make_error_code(RequestError error);

struct RequestLimits {
  /// The request line, header fields and trailer fields together, in bytes. Also the
  /// most the connection's read buffer should hold (see readBufferLimit).
  size_t headerBytes = 16 * 1024;
  uint64_t bodyBytes = 64 * 1024;
  /// Fields besides Host that must not appear more than once.
  std::vector<boost::beast::http::field> singleFields;
};

class RequestParser : public boost::beast::http::basic_parser<true> {
 public:
  explicit RequestParser(const RequestLimits& limits);

  boost::beast::http::request<boost::beast::http::string_body>& get() { return message_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;
  using field = boost::beast::http::field;

  void on_request_impl(boost::beast::http::verb method, string_view methodText, string_view target, int version,
                       error_code& ec) override;
  void on_response_impl(int status, string_view reason, int version, error_code& ec) override;
  void on_field_impl(field name, string_view nameText, string_view value, error_code& ec) override;
  void on_header_impl(error_code& ec) override;
  void on_body_init_impl(const boost::optional<std::uint64_t>& contentLength, error_code& ec) override;
  size_t on_body_impl(string_view body, error_code& ec) override;
  void on_chunk_header_impl(std::uint64_t size, string_view extensions, error_code& ec) override;
  size_t on_chunk_body_impl(std::uint64_t remain, string_view body, error_code& ec) override;
  void on_finish_impl(error_code& ec) override;

  /// Counts `bytes` of header or trailer; false (with the error set) past the limit.
  bool count(size_t bytes, error_code& ec);

  boost::beast::http::request<boost::beast::http::string_body> message_;
  size_t headerLimit_;
  std::vector<field> singleFields_;
  size_t headerBytes_ = 0;
  bool inTrailer_ = false;
};

/// The most a connection's read buffer needs to hold for `limits`: Beast consumes a
/// body as it arrives, so what waits unparsed is at most a header block, a chunk's size
/// line or the trailer block. A flat_buffer capped at this size is what bounds trailers
/// as they arrive (the parser sees them only once the block is whole).
inline size_t readBufferLimit(const RequestLimits& limits) { return limits.headerBytes; }

}  // namespace corvane::beast_http

template <>
struct boost::system::is_error_code_enum<corvane::beast_http::RequestError> : std::true_type {};
