// Inputs that are not regular files are refused before they are read; a file filled
// in place of another replaces it only on commit and leaves no temporary behind.
#include "common/pc_file.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

class PcFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/pc_file_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  void write(const std::string& name, const std::string& text) const { std::ofstream(path(name)) << text; }
  std::string read(const std::string& name) const {
    std::ifstream f(path(name), std::ios::binary);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string dir_;
};

TEST_F(PcFileTest, OnlyRegularFilesAreInputs) {
  write("plain", "abc");
  ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);
  fs::create_directory(path("folder"));
  fs::create_symlink(path("nowhere"), path("dangling"));
  fs::create_symlink(path("plain"), path("link"));
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path("sock").c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  struct Case {
    std::string path;
    kiv::InputStatus status;
    std::string problem;
  } cases[] = {
      {path("plain"), kiv::InputStatus::ok, ""},
      {path("link"), kiv::InputStatus::ok, ""},
      {path("fifo"), kiv::InputStatus::notRegular, "is a FIFO"},
      {path("folder"), kiv::InputStatus::notRegular, "is a directory"},
      {path("sock"), kiv::InputStatus::notRegular, "is a socket"},
      {"/dev/zero", kiv::InputStatus::notRegular, "is a device"},
      {"/proc/self/status", kiv::InputStatus::notRegular, "is a file of a pseudo file system"},
      {"/sys/kernel/mm/transparent_hugepage/enabled", kiv::InputStatus::notRegular,
       "is a file of a pseudo file system"},
      {path("missing"), kiv::InputStatus::missing, "does not exist"},
      {path("dangling"), kiv::InputStatus::missing, "does not exist"},
      {"", kiv::InputStatus::missing, "does not exist"},
  };
  for (const Case& c : cases) {
    if (!fs::exists(c.path) && c.status != kiv::InputStatus::missing) continue;  // no such pseudo-file here
    kiv::RegularInput in;
    EXPECT_EQ(in.open(c.path.c_str()), c.status) << c.path;
    EXPECT_EQ(in.fd() >= 0, c.status == kiv::InputStatus::ok) << c.path;
    EXPECT_EQ(kiv::InputProblem(c.path.c_str()), c.problem) << c.path;
  }
  kiv::RegularInput in;
  ASSERT_EQ(in.open(path("plain").c_str()), kiv::InputStatus::ok);
  EXPECT_EQ(in.size(), 3u);
  ::close(sock);
}

TEST_F(PcFileTest, ReplacementTakesTheNameOnlyOnCommit) {
  write("target", "old content");
  ::chmod(path("target").c_str(), 0600);
  {
    kiv::ReplacementFile f(path("target"));
    ASSERT_GE(f.fd(), 0);
    ASSERT_EQ(::write(f.fd(), "new", 3), 3);
    EXPECT_EQ(read("target"), "old content");  // nothing visible before commit
    EXPECT_EQ(names(), std::vector<std::string>{"target"});
  }
  EXPECT_EQ(read("target"), "old content");
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  kiv::ReplacementFile f(path("target"));
  ASSERT_EQ(::write(f.fd(), "new", 3), 3);
  ASSERT_TRUE(f.commit());
  EXPECT_EQ(read("target"), "new");
  EXPECT_EQ(fs::status(path("target")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(names(), std::vector<std::string>{"target"});

  kiv::ReplacementFile fresh(path("created"));
  ASSERT_TRUE(fresh.commit());
  EXPECT_EQ(read("created"), "");
}

TEST_F(PcFileTest, ReplacementThroughALinkFillsItsTarget) {
  write("real", "old");
  fs::create_symlink(path("real"), path("link"));
  kiv::ReplacementFile f(path("link"));
  ASSERT_EQ(::write(f.fd(), "new", 3), 3);
  ASSERT_TRUE(f.commit());
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(read("real"), "new");
}

TEST_F(PcFileTest, NoReplacementWhereNoFileCanBe) {
  fs::create_directory(path("folder"));
  for (const std::string& p : {path("folder"), path("no/such/folder/file"), std::string("/dev/null"), std::string()}) {
    kiv::ReplacementFile f(p);
    EXPECT_EQ(f.fd(), -1) << p;
    EXPECT_FALSE(f.commit()) << p;
  }
  EXPECT_TRUE(fs::is_directory(path("folder")));
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A process ended by a signal in the middle of filling a file leaves the old file and
// no temporary, whether the signal is caught (SIGINT, SIGTERM) or cannot be (SIGKILL).
TEST_F(PcFileTest, AnEndedProcessLeavesTheOldFile) {
  write("target", "old content");
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      kiv::ReplacementFile f(path("target"));
      const std::string chunk(65536, 'x');
      for (int i = 0; i < 16; ++i) (void)!::write(f.fd(), chunk.data(), chunk.size());
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    char c;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::kill(pid, sig);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFSIGNALED(st)) << sig;
    EXPECT_EQ(read("target"), "old content") << sig;
    EXPECT_EQ(names(), std::vector<std::string>{"target"}) << sig;
    ::close(ready[0]);
    ::close(ready[1]);
  }
}

}  // namespace
