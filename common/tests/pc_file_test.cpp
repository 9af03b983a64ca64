// Input files are looked at without blocking and refused unless regular; files
// being written vanish when the process is interrupted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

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
      {"/proc/self/status", PcFileStatus::not_regular},  // shows size 0, holds text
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

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(PcFile, ReplacementTakesTheNameOnlyOnCommit) {
  std::ofstream(Path("target")) << "old content";
  chmod(Path("target").c_str(), 0600);
  {
    ReplacementFile f(Path("target"));
    ASSERT_GE(f.fd(), 0);
    ASSERT_EQ(write(f.fd(), "new", 3), 3);
    EXPECT_EQ(ReadAll(Path("target")), "old content");  // nothing visible before commit
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});
  }
  EXPECT_EQ(ReadAll(Path("target")), "old content");
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});

  ReplacementFile f(Path("target"));
  ASSERT_EQ(write(f.fd(), "new", 3), 3);
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(ReadAll(Path("target")), "new");
  struct stat st {};
  ASSERT_EQ(stat(Path("target").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"});

  ReplacementFile fresh(Path("created"));
  ASSERT_TRUE(fresh.commit());
  EXPECT_EQ(ReadAll(Path("created")), "");

  std::ofstream(Path("real")) << "old";
  symlink(Path("real").c_str(), Path("link").c_str());
  ReplacementFile through(Path("link"));
  ASSERT_EQ(write(through.fd(), "new", 3), 3);
  ASSERT_TRUE(through.commit());
  EXPECT_EQ(ReadAll(Path("real")), "new");
  struct stat lst {};
  ASSERT_EQ(lstat(Path("link").c_str(), &lst), 0);
  EXPECT_TRUE(S_ISLNK(lst.st_mode));
}

// Names up to the file system's limit of 255 bytes are replaced too: the temporary
// then takes a short name of its own, and nothing is left beside the file.
TEST_F(PcFile, LongNamesAreReplaced) {
  for (std::size_t length : {200u, 240u, 255u}) {
    SCOPED_TRACE(length);
    const std::string name(length, 'n');
    std::ofstream(Path(name.c_str())) << "old";
    ReplacementFile f(Path(name.c_str()));
    ASSERT_GE(f.fd(), 0);
    ASSERT_EQ(write(f.fd(), "new", 3), 3);
    ASSERT_TRUE(f.commit());
    EXPECT_EQ(ReadAll(Path(name.c_str())), "new");
    EXPECT_EQ(Names(dir_), std::vector<std::string>{name});
    std::filesystem::remove(Path(name.c_str()));
  }
}

TEST_F(PcFile, NoReplacementWhereNoFileCanBe) {
  mkdir(Path("dir").c_str(), 0755);
  for (const std::string& p : {Path("dir"), Path("no/such/folder/file"), std::string("/dev/null"), std::string()}) {
    ReplacementFile f(p);
    EXPECT_EQ(f.fd(), -1) << p;
    EXPECT_FALSE(f.commit()) << p;
  }
  struct stat st {};
  ASSERT_EQ(stat(Path("dir").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
}

// A process ended by a signal while it fills a file leaves the old file and no
// temporary, whether the signal can be caught (SIGINT, SIGTERM) or not (SIGKILL).
TEST_F(PcFile, AnEndedProcessLeavesTheOldFile) {
  std::ofstream(Path("target")) << "old content";
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      InstallInterruptCleanup();
      ReplacementFile f(Path("target"));
      const std::string chunk(65536, 'x');
      for (int i = 0; i < 16; ++i) (void)!write(f.fd(), chunk.data(), chunk.size());
      (void)!write(ready[1], "r", 1);
      for (;;) pause();
    }
    char c;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(pid, sig);
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig;
    EXPECT_EQ(ReadAll(Path("target")), "old content") << sig;
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"target"}) << sig;
    close(ready[0]);
    close(ready[1]);
  }
}

}  // namespace
}  // namespace kiv
