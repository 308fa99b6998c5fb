/*
 * Owns a libcurl header list, freed whole on destruction; a failed append keeps the old list.
 */
#include "lib/curl/slist.h"

namespace corvane::curl {

Slist::~Slist() { curl_slist_free_all(list_); }

bool Slist::append(const std::string& line) {
  curl_slist* grown = curl_slist_append(list_, line.c_str());
  if (!grown) return false;
  list_ = grown;
  return true;
}

}  // namespace corvane::curl
