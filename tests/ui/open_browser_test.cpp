// Opening the page: the launcher commands in order, their start errors, the children
// reaped without waiting and started with SIGPIPE at its default; the page address and
// its file.
#include "ui/open_browser_linux.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "temp_dir.h"
#include "ui/tray_common.h"
#include "wait.h"

namespace corvane::testing {
namespace {

// Children of this process that have ended but not been collected.
int zombieChildren() {
  int zombies = 0;
  DIR* proc = ::opendir("/proc");
  while (dirent* entry = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ..."; comm may hold blanks, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state == 'Z') ++zombies;
  }
  ::closedir(proc);
  return zombies;
}

// A fake launcher on PATH that records its arguments and its SIGPIPE disposition.
class FakeLaunchers : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPath_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.path() + ":" + oldPath_).c_str(), 1);
    // The daemon ignores SIGPIPE; its launchers must not inherit that.
    oldPipe_ = ::signal(SIGPIPE, SIG_IGN);
  }
  void TearDown() override {
    ::setenv("PATH", oldPath_.c_str(), 1);
    ::signal(SIGPIPE, oldPipe_);
  }
  void addLauncher(const std::string& name) {
    const std::string script = bin / name;
    writeText(script, "#!/bin/sh\n"
                      "ignored=$(/usr/bin/awk '/^SigIgn:/ {print $2}' /proc/$$/status)\n"
                      "echo \"$0 $* sigign=$ignored\" > " + (out / name) + ".tmp\n"
                      "/bin/mv " + (out / name) + ".tmp " + (out / name) + "\n");
    ::chmod(script.c_str(), 0755);
  }
  TempDir bin;
  TempDir out;

 private:
  std::string oldPath_;
  sighandler_t oldPipe_ = SIG_DFL;
};

TEST_F(FakeLaunchers, XdgOpenIsTriedFirstAndReapedWithSigpipeAtItsDefault) {
  addLauncher("xdg-open");
  addLauncher("gio");
  ASSERT_FALSE(ui::openBrowser("http://127.0.0.1:38473"));
  ASSERT_TRUE(waitUntil([&] { return !readText(out / "xdg-open").empty(); }));
  std::string record = readText(out / "xdg-open");
  EXPECT_NE(record.find("xdg-open http://127.0.0.1:38473 "), std::string::npos) << record;
  // Bit 13 (SIGPIPE) is clear in the child's ignored-signal mask.
  std::string mask = record.substr(record.find("sigign=") + 7);
  EXPECT_EQ(std::stoull(mask, nullptr, 16) & (1ULL << (SIGPIPE - 1)), 0u) << record;
  EXPECT_TRUE(readText(out / "gio").empty());  // the first that starts is the only one
  EXPECT_TRUE(waitUntil([] { return zombieChildren() == 0; }));
}

TEST_F(FakeLaunchers, GioOpenIsTheFallback) {
  ::setenv("PATH", bin.path().c_str(), 1);  // no xdg-open anywhere
  addLauncher("gio");
  ASSERT_FALSE(ui::openBrowser("http://localhost:5"));
  ASSERT_TRUE(waitUntil([&] { return !readText(out / "gio").empty(); }));
  EXPECT_NE(readText(out / "gio").find("gio open http://localhost:5 "), std::string::npos);
  EXPECT_TRUE(waitUntil([] { return zombieChildren() == 0; }));
}

TEST(OpenBrowser, FailuresNameEveryCommandInOrder) {
  auto none = ui::tryBrowserCommands({{}, {}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->message, "no browser launch commands available");
  auto failed = ui::tryBrowserCommands({{"corvane-no-such-launcher-1", "x"}, {}, {"corvane-no-such-launcher-2"}});
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->message,
            "exec: \"corvane-no-such-launcher-1\": No such file or directory\n"
            "exec: \"corvane-no-such-launcher-2\": No such file or directory");
}

TEST_F(FakeLaunchers, TheTrayOpensTheCurrentAddressOnceItIsKnown) {
  addLauncher("xdg-open");
  auto early = ui::openCurrentUI();
  ASSERT_TRUE(early);
  EXPECT_EQ(early->message, "local UI URL is not ready");
  ui::setLocalUIURL("http://127.0.0.1:40001");
  EXPECT_EQ(ui::currentUIURL(), "http://127.0.0.1:40001");
  ASSERT_FALSE(ui::openCurrentUI());
  ASSERT_TRUE(waitUntil([&] { return !readText(out / "xdg-open").empty(); }));
  EXPECT_NE(readText(out / "xdg-open").find("xdg-open http://127.0.0.1:40001 "), std::string::npos);
}

TEST(UiUrlFile, HoldsTheAddressAndOneLineFeedReplacingEarlierContent) {
  TempDir dir;
  writeText(dir / "corvane_ui_url.txt", "http://127.0.0.1:1\nold text that is longer\n");
  ui::writeUIURLFile(dir.path(), "http://127.0.0.1:38473");
  EXPECT_EQ(readText(dir / "corvane_ui_url.txt"), "http://127.0.0.1:38473\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir / "corvane_ui_url.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
  ui::writeUIURLFile(dir / "missing-folder", "http://127.0.0.1:2");  // ignored
}

}  // namespace
}  // namespace corvane::testing
