// Loading the tray's libraries by the first name that loads.
#include "lib/appindicator/dl_library.h"

#include <gtest/gtest.h>

namespace corvane::lib {
namespace {

TEST(DlopenFirst, TakesTheFirstNameThatLoads) {
  // The first name cannot load, so a later one must be chosen; cos has to resolve from it, and an
  // unknown symbol has to give nullptr rather than an error.
  auto library = dlopenFirst({"libcorvane-no-such-library.so.1", "libm.so.6", "libc.so.6"});
  ASSERT_TRUE(library) << library.error().message;
  EXPECT_NE(library->symbol("cos"), nullptr);
  EXPECT_EQ(library->symbol("corvane_no_such_function"), nullptr);
}

TEST(DlopenFirst, FailsWithTheLastAttemptsLoaderMessage) {
  auto none = dlopenFirst({"libcorvane-first.so", "libcorvane-last.so"});
  ASSERT_FALSE(none);
  // Only the last name's loader message may appear, so an earlier attempt's error must not be
  // kept.
  EXPECT_NE(none.error().message.find("libcorvane-last.so"), std::string::npos) << none.error().message;
  EXPECT_EQ(none.error().message.find("libcorvane-first.so"), std::string::npos) << none.error().message;

  auto empty = dlopenFirst({});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "no Linux tray library names were provided");
}

}  // namespace
}  // namespace corvane::lib
