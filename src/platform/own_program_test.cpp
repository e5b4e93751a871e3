// Tests of finding this program's own executable file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/restart_channel.h"
#include "platform/platform.h"
#include "restarter/restarter.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#endif

#include "test_support/real_channel_fixture.h"

namespace {

#ifndef _WIN32
// A folder of its own with an executable file, a file that is not
// executable and a link to the executable one.
class OwnExecutable : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/tethra-own-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder = pattern;
    ASSERT_EQ(mkdir((folder + "/bin").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((folder + "/other").c_str(), 0755), 0);
    MakeFile("bin/tethra", 0755);
    MakeFile("other/tethra", 0644);
    MakeFile("other/plain", 0644);
    ASSERT_EQ(mkdir((folder + "/bin/folder").c_str(), 0755), 0);
    ASSERT_EQ(symlink((folder + "/bin/tethra").c_str(), (folder + "/self").c_str()), 0);
    ASSERT_EQ(symlink("../bin/tethra", (folder + "/other/link").c_str()), 0);
  }
  void TearDown() override {
    for (const char *name : {"self", "bin/tethra", "other/tethra", "other/plain", "other/link"})
      std::remove((folder + "/" + name).c_str());
    for (const char *name : {"bin/folder", "bin", "other", ""})
      rmdir((folder + "/" + name).c_str());
  }
  void MakeFile(const char *name, mode_t mode) {
    const std::string path = folder + "/" + name;
    std::FILE *file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  std::string folder;
};

TEST_F(OwnExecutable, FoundTheWayTheShellFoundIt) {
  const std::string bin = folder + "/bin";
  const std::string other = folder + "/other";
  struct Case {
    std::string argv0;
    std::string pathValue;
    std::string currentDirectory;
    std::string selfLink;
    std::string found;
  } cases[] = {
      // The link that names the running executable comes first.
      {"anything", "", folder, folder + "/self", bin + "/tethra"},
      // Without it: an absolute path, one relative to the current directory.
      {bin + "/tethra", "/nowhere", "/", folder + "/missing", bin + "/tethra"},
      {"bin/tethra", "", folder, folder + "/missing", folder + "/bin/tethra"},
      {"./tethra", "", bin, "", bin + "/tethra"},
      // A link is followed to the program itself, whose folder holds the
      // default node library: relative to the current directory, or on PATH.
      {"other/link", "", folder, "", bin + "/tethra"},
      {"link", other, "/", "", bin + "/tethra"},
      // A path is never searched for on PATH.
      {"other/tethra", bin, folder, "", ""},
      // A bare name on PATH: the first directory with an executable file of
      // that name; an empty entry is the current directory.
      {"tethra", other + ":" + bin, "/", "", bin + "/tethra"},
      {"tethra", "/nowhere::" + other, bin, "", bin + "/tethra"},
      {"tethra", "bin", folder, "", folder + "/bin/tethra"},
      // Not found: not on PATH, not executable, a folder, nothing given.
      {"tethra", other + ":/nowhere", "/", "", ""},
      {"plain", other, "/", "", ""},
      {"folder", bin, "/", "", ""},
      {"missing/tethra", "", folder, "", ""},
      {"", bin, folder, "", ""},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(FindOwnExecutable(c.argv0.c_str(), c.pathValue.c_str(), c.currentDirectory.c_str(),
                                c.selfLink.empty() ? nullptr : c.selfLink.c_str()),
              c.found)
        << c.argv0 << " PATH=" << c.pathValue << " in " << c.currentDirectory;
  }
}

#else
TEST(OwnExecutable, FoundTheWayTheShellFoundIt) {
  GTEST_SKIP() << "Windows names the running executable itself; there is no /proc to be missing";
}
#endif

TEST(RealPlatform, FindsItsOwnExecutable) {
  const std::string own = FindOwnExecutable("no-such-name");
  struct stat info;
  ASSERT_EQ(stat(own.c_str(), &info), 0) << own;
  EXPECT_TRUE((info.st_mode & S_IFMT) == S_IFREG) << own;
}

}  // namespace
