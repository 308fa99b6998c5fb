#include "lib/curl/ca_bundle.h"

#include <curl/curl.h>

#include <filesystem>
#include <system_error>

namespace corvane::curl {

namespace {

bool isFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);  // follows symbolic links
}

}  // namespace

const std::vector<std::string>& commonCaBundlePaths() {
  static const std::vector<std::string> paths = {
      "/etc/ssl/certs/ca-certificates.crt",  // Debian, Ubuntu, Arch, Gentoo, Alpine
      "/etc/pki/tls/certs/ca-bundle.crt",    // Fedora, RHEL, CentOS
      "/etc/ssl/ca-bundle.pem",              // openSUSE
      "/etc/ssl/cert.pem",                   // Alpine, Void, others
  };
  return paths;
}

std::optional<std::string> caBundleFallback(const char* builtIn, const std::vector<std::string>& candidates) {
  if (builtIn == nullptr || isFile(builtIn)) return std::nullopt;
  for (const auto& candidate : candidates) {
    if (isFile(candidate)) return candidate;
  }
  return std::nullopt;
}

const std::optional<std::string>& systemCaBundleFallback() {
  static const std::optional<std::string> fallback = [] {
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    // The built-in paths are reported from libcurl 7.70 (CURLVERSION_SEVENTH) on.
    const char* builtIn = info != nullptr && info->age >= CURLVERSION_SEVENTH ? info->cainfo : nullptr;
    return caBundleFallback(builtIn, commonCaBundlePaths());
  }();
  return fallback;
}

}  // namespace corvane::curl
