// kivpro-cli's file commands (settings, image, cardisp) run as an operator runs
// them, in a temporary program folder and working folder; the command line that
// every program shares (--version, "--").
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/version.h"

namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Files of folder named like a temporary image ("AIMG." and a suffix).
// Names beside AIMG other than AIMG itself and its source folders: "AIMG.*" or a hidden ".AIMG.*".
std::vector<std::string> TemporaryImages(const std::string& folder) {
  std::vector<std::string> found;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("AIMG.", 0) == 0 || name.rfind(".AIMG.", 0) == 0) found.push_back(name);
    }
    closedir(d);
  }
  return found;
}

// Whether process pid has a file open directly in folder other than its AIMG: the new
// image being filled (with or without a name yet).
bool FillsImageIn(pid_t pid, const std::string& folder) {
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  bool found = false;
  if (DIR* d = opendir(fds.c_str())) {
    while (dirent* e = readdir(d)) {
      char target[4096];
      const ssize_t n = readlink((fds + "/" + e->d_name).c_str(), target, sizeof target - 1);
      if (n <= 0) continue;
      const std::string path(target, static_cast<std::size_t>(n));
      if (path.rfind(folder + "/", 0) != 0) continue;
      const std::string rest = path.substr(folder.size() + 1);
      found = found || (rest.find('/') == std::string::npos && rest != "AIMG");
    }
    closedir(d);
  }
  return found;
}

struct Outcome {
  int status = -1;  // exit status, or 128 + signal
  std::string out, err;
};

class CliFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/cli_files_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    for (const char* d : {"prog", "work", "work/A", "work/A/MUSIC", "work/B", "run"}) Dir(d);
    File("prog/core.bin", std::string(3000, 'I'));
    File("work/fw.bin", std::string(20000, 'F'));
    File("work/A/readme.txt", "hello\n");
    File("work/A/MUSIC/song.wav", std::string(5000, 's'));
    File("work/B/config.ini", "[x]\n");
    Settings("");
  }
  void TearDown() override { std::system(("chmod -R u+rwx '" + dir_ + "'; rm -rf '" + dir_ + "'").c_str()); }

  void Dir(const std::string& rel) { mkdir(Path(rel).c_str(), 0755); }
  void File(const std::string& rel, const std::string& bytes) {
    std::ofstream(Path(rel), std::ios::binary) << bytes;
  }
  std::string Path(const std::string& rel) const { return dir_ + "/" + rel; }
  // Kiv_Setting.ini naming the core, the firmware and the working folder, plus extra lines.
  void Settings(const std::string& extra) {
    File("prog/Kiv_Setting.ini", "[Main]\nsr_flag=1\nsrISPName=core.bin\n[IspMapTbl]\nplatform0=core.bin\n"
                                 "[RsvSetting]\nWorkingPath=" + Path("work") + "\nF/W Name=" + Path("work/fw.bin") +
                                     "\n" + extra);
  }

  // Runs kivpro-cli with args in the folder "run", sending sig as soon as ready(pid)
  // holds while it runs (when given); a command that has not ended after a minute
  // is killed (a hang is a failure, not a wait).
  Outcome Cli(const std::vector<std::string>& args, int sig = 0, const std::function<bool(pid_t)>& ready = {}) {
    return Run(std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli", args, sig, ready);
  }
  // The same for any program, without a display: none of them may need one here.
  Outcome Run(const std::string& program, const std::vector<std::string>& args, int sig = 0,
              const std::function<bool(pid_t)>& ready = {}) {
    const std::string out = Path("run/stdout"), err = Path("run/stderr");
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t pid = fork();
    if (pid == 0) {
      if (chdir(Path("run").c_str()) != 0) _exit(127);
      if (!freopen(out.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr)) _exit(127);
      for (const char* display : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) unsetenv(display);
      std::vector<char*> cargv;
      for (std::string& a : argv) cargv.push_back(a.data());
      cargv.push_back(nullptr);
      execv(cargv[0], cargv.data());
      _exit(127);
    }
    Outcome o;
    if (pid < 0) return o;
    int status = 0;
    bool signalled = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (waitpid(pid, &status, WNOHANG) != pid) {
      if (!signalled && ready && ready(pid)) {
        kill(pid, sig);
        signalled = true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << program << " did not end: " << (args.empty() ? "" : args[0]);
        break;
      }
      std::this_thread::sleep_for(ready ? std::chrono::microseconds(100) : std::chrono::microseconds(5000));
    }
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = ReadAll(out);
    o.err = ReadAll(err);
    return o;
  }
  std::vector<std::string> Common() const { return {"--program-dir", Path("prog")}; }
  std::vector<std::string> With(std::vector<std::string> a) const {
    for (const std::string& c : Common()) a.push_back(c);
    return a;
  }

  std::string dir_;
};

// Both commands log as detect does: the terminal and DEFAULT.LOG get the same
// lines, the file with CR LF, every line ending in a blank.
TEST_F(CliFiles, ImageBuildAndCardIspLogToDefaultLog) {
  Outcome o = Cli(With({"image", "build"}));
  ASSERT_EQ(o.status, 0) << o.err;
  const std::string log = ReadAll(Path("run/DEFAULT.LOG"));
  // The FAT engine's own lines (devices opened, the mount, one per file copied) go to the log
  // too, before each image's result line.
  std::string results;
  int copied = 0, mounts = 0;
  for (size_t at = 0, end; (end = log.find("\r\n", at)) != std::string::npos; at = end + 2) {
    const std::string line = log.substr(at, end + 2 - at);
    if (line.starts_with("devid = ")) continue;
    if (line == "Mount ID : 6 \r\n") ++mounts;
    else if (line.starts_with("\t A file was copied,size: ")) ++copied;
    else results += line;
  }
  EXPECT_EQ(results, "Create disk image A --- SUCCESS! --- \r\nCreate disk image B --- SUCCESS! --- \r\n") << log;
  EXPECT_EQ(mounts, 2) << log;
  EXPECT_EQ(copied, 3) << log;
  EXPECT_NE(o.out.find("Create disk image A --- SUCCESS! --- \n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("Create disk image B --- SUCCESS! --- \n"), std::string::npos) << o.out;

  o = Cli(With({"cardisp", "--mode", "2", "--out", Path("CARD.BRN")}));
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ReadAll(Path("run/DEFAULT.LOG")),
            "Waiting for creating Card ISP ... \r\nCreate Card ISP successful! \r\n");
  EXPECT_NE(o.out.find("Waiting for creating Card ISP ... \nCreate Card ISP successful! \n"), std::string::npos)
      << o.out;
  // A name in a folder that is not there gets the pathname message, and why.
  o = Cli(With({"cardisp", "--mode", "2", "--out", Path("nowhere/CARD.BRN")}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "Card ISP pathname is error !\nThe pathname must be an avliable 8.3 file name.\n"
                   "kivpro-cli: the folder of " + Path("nowhere/CARD.BRN") + " does not exist\n");
}

// A settings file that cannot be read is read as empty, as the platform reads
// it, and the command says why instead of showing defaults silently; a FIFO
// never makes it wait.
TEST_F(CliFiles, SettingsFileThatCannotBeReadIsReported) {
  const std::string ini = Path("prog/Kiv_Setting.ini");
  struct Case {
    const char* what;
    std::function<void()> make;
    const char* why;
  } cases[] = {
      {"over 16 MiB", [&] { truncate(ini.c_str(), (16 << 20) + 1); }, "file too large for a settings file"},
      {"a FIFO", [&] { unlink(ini.c_str()); mkfifo(ini.c_str(), 0644); }, "is not a regular file"},
      {"a folder", [&] { unlink(ini.c_str()); mkdir(ini.c_str(), 0755); }, "is not a regular file"},
  };
  for (const Case& c : cases) {
    std::system(("rm -rf '" + ini + "'").c_str());
    Settings("[Main]\nsr_flag=7\n");
    c.make();
    Outcome o = Cli(With({"settings"}));
    EXPECT_EQ(o.status, 1) << c.what << o.err;
    EXPECT_NE(o.out.find("Main/sr_flag=0\n"), std::string::npos) << c.what << ": defaults, not the file's 7";
    EXPECT_NE(o.err.find(ini + ": " ), std::string::npos) << c.what << o.err;
    EXPECT_NE(o.err.find(c.why), std::string::npos) << c.what << o.err;
    o = Cli(With({"image", "estimate"}));
    EXPECT_EQ(o.status, 2) << c.what << o.err;
    EXPECT_NE(o.err.find(c.why), std::string::npos) << c.what << o.err;
  }
}

// An image build interrupted by SIGINT or SIGTERM leaves the old image as it was
// and no temporary file: the signal comes once the new image is being written.
TEST_F(CliFiles, InterruptedImageBuildLeavesNoTemporaryFile) {
  ASSERT_EQ(Cli(With({"image", "build", "--which", "a"})).status, 0);
  const std::string old = ReadAll(Path("work/AIMG"));
  // Enough data that the copy takes a while: 24 MB in a few files.
  for (int i = 0; i < 6; ++i) File("work/A/big" + std::to_string(i) + ".bin", std::string(4 << 20, static_cast<char>('a' + i)));
  int interrupted = 0;
  for (int sig : {SIGINT, SIGTERM}) {
    const std::string work = Path("work");
    Outcome o = Cli(With({"image", "build", "--which", "a", "--a-kb", "32768"}), sig,
                    [&](pid_t pid) { return FillsImageIn(pid, work); });
    if (o.status == 0) continue;  // finished before the signal: nothing to check
    EXPECT_EQ(o.status, 128 + sig) << o.err;
    EXPECT_EQ(TemporaryImages(work), std::vector<std::string>{}) << "temporary image left behind";
    ++interrupted;
    EXPECT_EQ(ReadAll(Path("work/AIMG")), old);
  }
  EXPECT_GT(interrupted, 0) << "every build ended before its signal";
}

// Every program names its version (a second line would name the loaded library's
// when it differed); the desktop program without a display.
TEST_F(CliFiles, EveryProgramSaysItsVersion) {
  const std::string v = kiv::kVersionText;
  const std::string cli = std::string(KIV_BINARY_DIR) + "/app/cli/kivpro-cli";
  struct Case {
    std::string program;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {cli, {"--version"}, "kivpro-cli " + v + "\n"},
      {cli, {"--sim", Path("none.sock"), "--version"}, "kivpro-cli " + v + "\n"},
      {KIVPRO_SIM_PATH, {"--version"}, "kivsim " + v + "\n"},
#ifdef KIVPRO_UI_PATH
      {KIVPRO_UI_PATH, {"--version"}, "kivpro " + v + "\n"},
#endif
  };
  for (const Case& c : cases) {
    const Outcome o = Run(c.program, c.args);
    EXPECT_EQ(o.status, 0) << c.program << o.err;
    EXPECT_EQ(o.out, c.out) << c.program;
    EXPECT_EQ(o.err, "") << c.program;
  }
}

// "--" ends the options: nothing after it is taken as one, by the program or by a command.
TEST_F(CliFiles, DoubleDashEndsTheOptions) {
  std::ifstream family(std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini", std::ios::binary);
  std::stringstream bytes;
  bytes << family.rdbuf();
  File("run/--help", bytes.str());  // a family file named like an option
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;  // what stdout starts with; what stderr holds
  } cases[] = {
      {{"travox-ini", "--", "--help"}, 0, "GetFWVersion ", ""},
      {{"settings", "--", "--program-dir", Path("prog")}, 2, "", "settings: unexpected argument '--program-dir'"},
      {{"--", "--version"}, 2, "", "unknown command '--version'"},
  };
  for (const Case& c : cases) {
    const Outcome o = Cli(c.args);
    EXPECT_EQ(o.status, c.status) << c.args[0] << o.err;
    EXPECT_EQ(o.out.rfind(c.out, 0), 0u) << c.args[0] << ": " << o.out.substr(0, 80);
    EXPECT_NE(o.err.find(c.err), std::string::npos) << c.args[0] << ": " << o.err;
  }
}

}  // namespace

namespace {

// The rule lines of a family: the sample family's are the installed rule's; every
// identity of MORE_IDS gets its line; a family without identities is refused.
TEST_F(CliFiles, UdevRuleLinesOfAFamily) {
  std::ifstream shipped(std::string(KIV_SOURCE_DIR) + "/data/udev/70-kivpro.rules");
  std::string rules;
  for (std::string l; std::getline(shipped, l);) {
    if (!l.empty() && l[0] != '#') rules += l + "\n";
  }
  const auto ruleLines = [](const std::string& out) {
    std::string lines;
    std::istringstream in(out);
    for (std::string l; std::getline(in, l);) {
      if (!l.empty() && l[0] != '#') lines += l + "\n";
    }
    return lines;
  };
  Outcome o = Cli({"udev-rule", "--family", std::string(KIV_SOURCE_DIR) + "/data/program/TRAVOX.ini"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ruleLines(o.out), rules);
  File("two.ini", "[USB]\nVID=0x1209\nPID=0x0001\nMORE_IDS=1209:0B01, 1209:0b01 abcd:ef01\n");
  o = Cli({"udev-rule", "--family", Path("two.ini"), "--group", "line3"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(ruleLines(o.out),
            "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"1209\", ATTR{idProduct}==\"0001\", "
            "MODE=\"0660\", GROUP=\"line3\", TAG+=\"uaccess\"\n"
            "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"1209\", ATTR{idProduct}==\"0b01\", "
            "MODE=\"0660\", GROUP=\"line3\", TAG+=\"uaccess\"\n"
            "SUBSYSTEM==\"usb\", ENV{DEVTYPE}==\"usb_device\", ATTR{idVendor}==\"abcd\", ATTR{idProduct}==\"ef01\", "
            "MODE=\"0660\", GROUP=\"line3\", TAG+=\"uaccess\"\n");
  File("none.ini", "[VENDORCOMMAND]\n");
  o = Cli({"udev-rule", "--family", Path("none.ini")});
  EXPECT_EQ(o.status, 2);
  EXPECT_NE(o.err.find("names no USB identity"), std::string::npos) << o.err;
}

// The manual page keeps up with the program: every command of `kivpro-cli --help`
// and every option its own --help lists is in kivpro-cli(1).
TEST_F(CliFiles, ManualCoversEveryCommandAndOption) {
  std::ifstream in(std::string(KIV_SOURCE_DIR) + "/data/man/kivpro-cli.1", std::ios::binary);
  std::string man((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(man.empty());
  // The page as read: roff's "\-" is a "-", font changes are no text.
  std::string page;
  for (std::size_t i = 0; i < man.size(); ++i) {
    if (man[i] == '\\' && i + 1 < man.size() && man[i + 1] == '-') {
      page += '-';
      ++i;
    } else if (man[i] == '\\' && i + 2 < man.size() && man[i + 1] == 'f') {
      i += 2;
    } else {
      page += man[i];
    }
  }
  const auto word = [](char ch) { return std::isalnum(static_cast<unsigned char>(ch)) || ch == '-'; };
  // Whether the page holds text as a whole word (not inside a longer name).
  const auto holds = [&](const std::string& text) {
    for (std::size_t at = page.find(text); at != std::string::npos; at = page.find(text, at + 1)) {
      const bool before = at > 0 && word(page[at - 1]);
      const bool after = at + text.size() < page.size() && word(page[at + text.size()]);
      if (!before && !after) return true;
    }
    return false;
  };
  const Outcome top = Cli({"--help"});
  ASSERT_EQ(top.status, 0);
  std::vector<std::string> commands;
  std::istringstream list(top.out.substr(top.out.find("Commands:")));
  for (std::string line; std::getline(list, line);) {
    // "  name         what it does"
    if (line.size() > 4 && line.compare(0, 2, "  ") == 0 && std::islower(static_cast<unsigned char>(line[2]))) {
      commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
  }
  ASSERT_GE(commands.size(), 10u) << top.out;
  for (const std::string& c : commands) {
    EXPECT_TRUE(holds(c)) << c << " is not in the manual";
    const Outcome help = Cli({c, "--help"});
    const std::string text = help.out + help.err;
    // Every "--name" of the help, as a word of its own.
    for (std::size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at + 2)) {
      if ((at > 0 && word(text[at - 1])) || at + 2 >= text.size() || !std::islower(static_cast<unsigned char>(text[at + 2]))) {
        continue;
      }
      std::size_t end = at + 2;
      while (end < text.size() && (std::islower(static_cast<unsigned char>(text[end])) ||
                                   std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '-')) {
        ++end;
      }
      const std::string o = text.substr(at, end - at);
      EXPECT_NE(page.find(o), std::string::npos) << c << " " << o << " is not in the manual";
    }
    // Every short option "-x" of the help.
    for (std::size_t at = text.find('-'); at != std::string::npos; at = text.find('-', at + 1)) {
      if ((at > 0 && (word(text[at - 1]) || text[at - 1] == '-')) || at + 2 >= text.size() ||
          !std::islower(static_cast<unsigned char>(text[at + 1])) || word(text[at + 2])) {
        continue;
      }
      const std::string o = text.substr(at, 2);
      EXPECT_TRUE(holds(o)) << c << " " << o << " is not in the manual";
    }
  }
}

// The completion script, run by bash as it completes a command line: the commands,
// their options and the values the help texts list.
TEST_F(CliFiles, BashCompletesCommandsOptionsAndValues) {
  const Outcome script = Cli({"completion", "bash"});
  ASSERT_EQ(script.status, 0) << script.err;
  File("run/completion.bash", script.out);
  struct Case {
    std::string line;  // the words before the cursor, the last one being completed
    std::vector<std::string> offered, notOffered;
  } cases[] = {
      {"kivpro-cli pro", {"program"}, {"station"}},
      {"kivpro-cli --sim s.sock st", {"station"}, {}},
      {"kivpro-cli --", {"--sim", "--log", "--state-dir", "--version"}, {"--mode"}},
      {"kivpro-cli program --ve", {"--verify"}, {"--version"}},
      {"kivpro-cli program --mode f", {"fw", "fw-partial"}, {"all"}},
      {"kivpro-cli --log x.log station -", {"-q", "-v", "--report", "--port"}, {"--sim", "--log"}},
      {"kivpro-cli transfer --overwrite ", {"ask", "yes", "no"}, {}},
      {"kivpro-cli image ", {"estimate", "build"}, {}},
      {"kivpro-cli image build --which ", {"a", "b", "both"}, {}},
      {"kivpro-cli cardisp --mode ", {"0", "4"}, {"5"}},
      {"kivpro-cli devices --", {"--json", "--family", "--port", "--help"}, {}},
  };
  for (const Case& c : cases) {
    // COMP_WORDS as bash splits the line; an empty last word when it ends with a blank.
    std::string words;
    std::size_t count = 0;
    for (std::size_t at = 0;;) {
      const std::size_t blank = c.line.find(' ', at);
      words += " '" + c.line.substr(at, blank == std::string::npos ? std::string::npos : blank - at) + "'";
      ++count;
      if (blank == std::string::npos) break;
      at = blank + 1;
    }
    const Outcome got = Run("/bin/bash", {"-c", "cd '" + Path("run") + "' && source completion.bash && COMP_WORDS=(" +
                                                words + ") && COMP_CWORD=" + std::to_string(count - 1) +
                                                " && _kivpro_cli; printf '%s\\n' \"${COMPREPLY[@]}\""});
    ASSERT_EQ(got.status, 0) << c.line << "\n" << got.err;
    std::set<std::string> offered;
    std::istringstream lines(got.out);
    for (std::string w; std::getline(lines, w);) offered.insert(w);
    for (const std::string& w : c.offered) EXPECT_TRUE(offered.count(w)) << c.line << ": " << w << " not offered";
    for (const std::string& w : c.notOffered) EXPECT_FALSE(offered.count(w)) << c.line << ": " << w << " offered";
  }
}

}  // namespace
