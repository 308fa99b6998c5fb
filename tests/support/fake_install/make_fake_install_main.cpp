// make-fake-install <root> [full|three]: builds a fake Steam + Trailmakers install under
// <root> and prints what a daemon started with HOME=<home> must find there.
#include <cstdio>
#include <string>

#include "fake_install.h"

int main(int argc, char** argv) {
  using corvane::testing::FakeLayout;
  const std::string layoutName = argc >= 3 ? argv[2] : "full";
  if (argc < 2 || argc > 3 || (layoutName != "full" && layoutName != "three")) {
    std::fprintf(stderr, "usage: make-fake-install <root> [full|three]\n");
    return 2;
  }
  const auto install =
      corvane::testing::makeFakeInstall(argv[1], layoutName == "three" ? FakeLayout::ThreeLocalMods : FakeLayout::Full);
  std::printf("home=%s\n", install.home.c_str());
  for (const auto& mod : install.mods) {
    std::printf("mod=%s\t%s\t%s\n", mod.Name.c_str(), mod.ModRootPath.c_str(), mod.DynamicDataPath.c_str());
  }
  return 0;
}
