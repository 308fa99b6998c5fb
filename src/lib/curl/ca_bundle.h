#pragma once
// Where libcurl finds the CA certificates for HTTPS. libcurl looks where the system it
// was built on keeps them; a copy carried beside the program (the release bundle) may
// run on a distribution that keeps them elsewhere.
#include <optional>
#include <string>
#include <vector>

namespace corvane::curl {

/// The usual places distributions keep their CA bundle, in the order they are tried:
/// Debian and Ubuntu, Fedora and RHEL, openSUSE, Arch, Alpine and others.
const std::vector<std::string>& commonCaBundlePaths();

/// The CA bundle to give libcurl: nothing when its built-in file (`builtIn`, null when it
/// was built without one) exists, or when it has none; otherwise the first of
/// `candidates` that is a file, if any is.
std::optional<std::string> caBundleFallback(const char* builtIn, const std::vector<std::string>& candidates);

/// caBundleFallback for the libcurl in use and commonCaBundlePaths(), worked out once
/// per process. Thread-safe.
const std::optional<std::string>& systemCaBundleFallback();

}  // namespace corvane::curl
