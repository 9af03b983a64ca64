// Input files are looked at without blocking and refused unless regular; files
// being written vanish when the process is interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "common/pc_file.h"

namespace kiv {
namespace {

class PcFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pc_file_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  std::string dir_;
};

TEST_F(PcFile, OnlyRegularFilesOpenAndNothingBlocks) {
  std::ofstream(Path("file")) << "12345";
  mkdir(Path("dir").c_str(), 0755);
  ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0644), 0);
  symlink(Path("file").c_str(), Path("link").c_str());
  symlink(Path("gone").c_str(), Path("dangling").c_str());
  symlink(Path("fifo").c_str(), Path("fifolink").c_str());
  struct Case {
    std::string path;
    PcFileStatus status;
  } cases[] = {
      {Path("file"), PcFileStatus::ok},
      {Path("link"), PcFileStatus::ok},
      {Path("none"), PcFileStatus::missing},
      {Path("none/x"), PcFileStatus::missing},
      {Path("file/x"), PcFileStatus::missing},
      {Path("dangling"), PcFileStatus::missing},
      {"", PcFileStatus::missing},
      {Path("dir"), PcFileStatus::not_regular},
      {Path("fifo"), PcFileStatus::not_regular},  // no writer: a blocking open would hang here
      {Path("fifolink"), PcFileStatus::not_regular},
      {"/dev/zero", PcFileStatus::not_regular},
      {"/dev/null", PcFileStatus::not_regular},
  };
  for (const Case& c : cases) {
    PcFileStatus st = PcFileStatus::ok;
    uint64_t size = 0;
    const int fd = OpenRegularFile(c.path, &st, &size);
    EXPECT_EQ(st, c.status) << c.path;
    EXPECT_EQ(fd >= 0, c.status == PcFileStatus::ok) << c.path;
    EXPECT_EQ(CheckRegularFile(c.path), c.status) << c.path;
    if (fd >= 0) {
      EXPECT_EQ(size, 5u);
      char buf[8];
      EXPECT_EQ(read(fd, buf, sizeof buf), 5) << "reads block again once opened";
      close(fd);
    }
  }
  EXPECT_STREQ(PcFileStatusText(PcFileStatus::not_regular), "is not a regular file");
  if (geteuid() != 0) {  // root reads everything
    std::ofstream(Path("locked")) << "x";
    chmod(Path("locked").c_str(), 0);
    EXPECT_EQ(CheckRegularFile(Path("locked")), PcFileStatus::unreadable);
  }
}

// A child writes files and is interrupted: the pending ones are gone, the others
// stay, and the child ends by the signal as it would have without the cleanup.
TEST_F(PcFile, InterruptRemovesPendingFilesOnly) {
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string pending = Path("IMG.pending"), finished = Path("IMG.finished"), kept = Path("IMG.kept");
    for (const std::string& p : {pending, finished, kept}) std::ofstream(p) << "data";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstallInterruptCleanup();
      { PendingFile done(finished); }  // finished before the signal: no longer covered
      PendingFile file(pending);
      raise(sig);
      _exit(0);  // not reached
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << sig;
    EXPECT_NE(access(pending.c_str(), F_OK), 0) << sig;
    EXPECT_EQ(access(finished.c_str(), F_OK), 0) << sig;
    EXPECT_EQ(access(kept.c_str(), F_OK), 0) << sig;
  }
}

}  // namespace
}  // namespace kiv
