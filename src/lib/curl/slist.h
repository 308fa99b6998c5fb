#pragma once
// The owner of a libcurl string list (request headers).
#include <curl/curl.h>

#include <string>

namespace corvane::curl {

class Slist {
 public:
  Slist() = default;
  ~Slist();
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;

  /// False when libcurl could not copy the line; the list is kept as it was.
  bool append(const std::string& line);
  /// nullptr for an empty list.
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

}  // namespace corvane::curl
