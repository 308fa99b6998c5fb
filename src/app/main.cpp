#include <cstdio>
#include <string_view>

#include "app/main_flow.h"
#include "common/version.h"

// Corvane takes no command-line options and no environment variables of its own. The one
// exception is `corvane --version`, which prints the version and exits; any other
// argument is ignored, as it always was.
int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--version") {
    const std::string_view version = corvane::corvaneVersion();
    std::printf("corvane %.*s\n", static_cast<int>(version.size()), version.data());
    return 0;
  }
  return corvane::runCorvane();
}
