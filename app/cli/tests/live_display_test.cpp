// kivpro-cli program's live display as a terminal shows it: rows clipped to the
// terminal's width (a narrow terminal keeps no trail of wrapped rows), each row
// naming the unit's port; plain lines on a dumb terminal and in a pipe; the final
// summary in the words of the desktop program's panel.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "testing/kivsim.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;
using testing::Kivsim;
using testing::TempDir;

// Columns a line takes on a terminal: UTF-8 characters, not bytes.
std::size_t Columns(const std::string& line) {
  std::size_t n = 0;
  for (unsigned char c : line) n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// The output with the status block's cursor movements taken out, one line each.
std::vector<std::string> Lines(std::string text) {
  for (const char* seq : {"\x1b[1A", "\x1b[2K", "\r"}) {
    for (std::size_t at; (at = text.find(seq)) != std::string::npos;) text.erase(at, std::string(seq).size());
  }
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class LiveDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = testing::CopyProgramFolder(dir_.path());
    work_ = dir_ / "work";
    fs::copy(testing::SourcePath("data/work"), work_, fs::copy_options::recursive);
  }
  std::vector<std::string> argv(const Kivsim& sim) const {
    return {std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli", "--sim", sim.socket(), "program", "--mode", "all",
            "--firmware", work_ + "/fw.bin", "--program-dir", program_, "--working-folder", work_};
  }
  // Runs kivpro-cli on a terminal of the given width and TERM; all it showed.
  std::string onTerminal(const Kivsim& sim, unsigned short columns, const char* term, int* status) const {
    winsize ws{};
    ws.ws_col = columns;
    ws.ws_row = 40;
    int master = -1;
    const std::vector<std::string> args = argv(sim);
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &ws);
    if (pid == 0) {
      if (::chdir(dir_.path().c_str()) != 0) _exit(127);
      ::setenv("TERM", term, 1);
      std::vector<char*> a;
      for (const std::string& s : args) a.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      ::execv(a[0], a.data());
      _exit(127);
    }
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n > 0) {
        out.append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        break;  // EIO once the program has closed the terminal
      }
    }
    ::close(master);
    ::waitpid(pid, status, 0);
    return out;
  }

  TempDir dir_{"kivlive"};
  std::string program_, work_;
};

TEST_F(LiveDisplay, RowsFitTheTerminalAndPlainOutputHasNoEscapes) {
  Kivsim sim(dir_.path(), Kivsim::Options{.devices = 3, .args = {"--reset-delay", "0"}});
  ASSERT_TRUE(sim.ok());
  struct Case {
    const char* name;
    unsigned short columns;
    const char* term;  // nullptr: stdout is a pipe
    bool live;         // a status block under the log
  } cases[] = {{"pipe", 0, nullptr, false}, {"40 columns", 40, "xterm", true}, {"dumb terminal", 40, "dumb", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int status = -1;
    std::string out;
    if (c.term) {
      out = onTerminal(sim, c.columns, c.term, &status);
    } else {
      std::vector<std::string> a = argv(sim);
      std::string words;
      for (const std::string& w : a) words += "'" + w + "' ";
      out = testing::Shell("cd '" + dir_.path() + "' && " + words + "</dev/null", &status);
    }
    ASSERT_TRUE(WIFEXITED(status)) << out;
    EXPECT_EQ(WEXITSTATUS(status), 0) << out;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.live) << out;
    const std::vector<std::string> lines = Lines(out);
    std::size_t rows = 0;
    for (const std::string& l : lines) {
      if (l.find(" MB/s") == std::string::npos || l.rfind("progress ", 0) == 0) continue;  // log and plain lines
      ++rows;
      if (c.live) {
        EXPECT_LT(Columns(l), c.columns) << "a row wider than the terminal: " << l;
      }
    }
    if (c.live) {
      EXPECT_GT(rows, 0u) << out;
      // The port comes first, so even a narrow terminal shows whose row it is.
      for (const std::string& l : lines) {
        if (l.find(" MB/s") != std::string::npos) {
          EXPECT_EQ(l.rfind("KS00000", 0), 0u) << l;
        }
      }
    }
    // Each unit's port is named in the rows and in the summary's words.
    for (const std::string& l : lines) {
      if (l.rfind("progress ", 0) == 0) {
        EXPECT_NE(l.find("KS00000"), std::string::npos) << l;
      }
    }
    EXPECT_EQ(lines.empty() ? std::string() : lines.back(), "3 passed \u00b7 0 failed") << out;
  }
}

}  // namespace
}  // namespace kiv
