// Which CA bundle libcurl is given: its own when that file exists, else the first of
// the usual places that does.
#include "lib/curl/ca_bundle.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_dir.h"

namespace corvane::testing {
namespace {

using curl::caBundleFallback;

TEST(CaBundle, LibcurlsOwnFileWinsWhenItExists) {
  TempDir dir;
  writeText(dir / "own.crt", "own");
  writeText(dir / "other.crt", "other");
  EXPECT_EQ(caBundleFallback((dir / "own.crt").c_str(), {dir / "other.crt"}), std::nullopt);
}

TEST(CaBundle, TheFirstUsualPlaceThatExistsStandsInForAMissingBuiltInFile) {
  TempDir dir;
  writeText(dir / "second.crt", "second");
  writeText(dir / "third.crt", "third");
  EXPECT_EQ(caBundleFallback((dir / "missing.crt").c_str(), {dir / "first.crt", dir / "second.crt", dir / "third.crt"}),
            dir / "second.crt");
}

TEST(CaBundle, NothingWhenNoPlaceHasOneOrLibcurlHasNoBuiltInFile) {
  TempDir dir;
  writeText(dir / "some.crt", "some");
  EXPECT_EQ(caBundleFallback((dir / "missing.crt").c_str(), {dir / "none.crt"}), std::nullopt);
  // A folder is not a bundle.
  std::filesystem::create_directories(dir / "folder.crt");
  EXPECT_EQ(caBundleFallback((dir / "missing.crt").c_str(), {dir / "folder.crt"}), std::nullopt);
  EXPECT_EQ(caBundleFallback(nullptr, {dir / "some.crt"}), std::nullopt);
}

TEST(CaBundle, TheUsualPlacesStartWithDebians) {
  ASSERT_FALSE(curl::commonCaBundlePaths().empty());
  EXPECT_EQ(curl::commonCaBundlePaths().front(), "/etc/ssl/certs/ca-certificates.crt");
}

}  // namespace
}  // namespace corvane::testing
