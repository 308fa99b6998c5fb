#pragma once
// Plain HTTP over 127.0.0.1 for the control page's tests (libcurl): any method, body
// and extra headers, with the answer's status, headers and body.
#include <string>
#include <vector>

namespace corvane::testing {

struct UiReply {
  int curlCode = 0;  ///< CURLE_OK when an answer came
  long status = 0;
  std::string contentType;
  std::string headers;  ///< the raw header block
  std::string body;
  bool hasHeader(const std::string& line) const;
};

/// One request to `url`. `headers` are "Name: value" lines ("Host: ..." replaces curl's).
UiReply httpRequest(const std::string& method, const std::string& url, const std::string& body = {},
                    const std::vector<std::string>& headers = {});

}  // namespace corvane::testing
