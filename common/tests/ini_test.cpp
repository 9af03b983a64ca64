// INI semantics against the behaviour of the platform's profile calls.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/ini.h"
#include "common/pc_file.h"

namespace kiv::ini {
namespace {

class IniFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ini_test_XXXXXX";
    dir_ = mkdtemp(tmpl);
    path_ = dir_ + "/test.ini";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
  void Write(const std::string& bytes) { std::ofstream(path_, std::ios::binary) << bytes; }
  std::string Read() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool Exists() const { return access(path_.c_str(), F_OK) == 0; }
  // GetPrivateProfileString returning (count, buffer bytes up to count+2).
  std::pair<uint32_t, std::string> S(const char* sec, const char* key, const char* def,
                                     uint32_t size = 260) {
    std::string buf(size + 4, '\x7f');
    uint32_t n = GetPrivateProfileString(sec, key, def, buf.data(), size, path_);
    return {n, buf.substr(0, std::min<uint32_t>(size, n + 2))};
  }
  std::string dir_, path_;
};

const char* const F1 = "[section1]\r\nname1=val1\r\nname2=\"val2\"\r\nname3\r\nname4=a\r\n[section2]\r\n";
const char* const F2 =
    "[section1]\r\nname1=val1\r\nname2=\r\nname3\r\nname4=val4\r\n[section2]\r\n[section3]\r\n=val5\r\n";
const char* const F3 = "\r\nkey=val_no_section\r\n[]\r\nkey=val_e_section\r\n[s]\r\n=val_no_key\r\n[t]\r\n";

TEST(ProfileInt, ConvertsAsThePlatformDoes) {
  struct Case {
    const char* text;
    uint32_t expected;
  } cases[] = {
      {"-1", 4294967295u}, {"+1", 1}, {"4294967296", 0}, {"4294967297", 1},
      {"-4294967297", 4294967295u}, {"42A94967297", 42}, {"B4294967297", 0},
      {"0x1", 1}, {"0x20000", 0x20000}, {"0X1F", 0}, {"012", 12}, {"12abc", 12},
      {"0o17", 15}, {"0b101", 5}, {"0xFFffFFff", 0xFFFFFFFFu}, {"  \t7", 7}, {"300", 300},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseProfileInt(c.text), c.expected) << c.text;
}

TEST_F(IniFile, IntegerReadsWithDefaults) {
  // Missing file: the default, as an unsigned value.
  EXPECT_EQ(GetPrivateProfileInt("Test", "ProfileInt", -1, path_), 4294967295u);
  Write("[Test]\nProfileInt=123\nEmpty=\nQuoted=\"\"\nNameOnly\nWord=abc\nLong=000000000000000000000000000005\n");
  EXPECT_EQ(GetPrivateProfileInt("Test", "ProfileInt", 0, path_), 123u);
  EXPECT_EQ(GetPrivateProfileInt("Test", "Empty", 9, path_), 9u);
  EXPECT_EQ(GetPrivateProfileInt("Test", "Quoted", 9, path_), 9u);
  EXPECT_EQ(GetPrivateProfileInt("Test", "NameOnly", 9, path_), 9u);
  EXPECT_EQ(GetPrivateProfileInt("Test", "Word", 9, path_), 0u);  // present but not a number
  // The value is cut to 29 characters before conversion.
  EXPECT_EQ(GetPrivateProfileInt("Test", "Long", 9, path_), 0u);
}

TEST_F(IniFile, StringReadsOfF1) {
  for (const char* eol : {"\r\n", "\r"}) {
    std::string f = F1;
    if (std::string(eol) == "\r") {
      std::string g;
      for (char c : f) if (c != '\n') g += c;
      f = g;
    }
    Write(f);
    struct Case {
      const char *sec, *key, *def;
      uint32_t size, n;
      std::string bytes;
    } cases[] = {
        {nullptr, "name1", "default", 260, 18, std::string("section1\0section2\0\0", 19)},
        {"", "name1", "default", 260, 7, std::string("default\0", 8)},
        {"", "name1", nullptr, 260, 0, std::string("\0", 1)},
        {"", "name1", "one two  ", 260, 7, std::string("one two\0", 8)},
        {"section1", nullptr, "default", 260, 18, std::string("name1\0name2\0name4\0\0", 19)},
        {"section1", "", "default", 260, 7, std::string("default\0", 8)},
        {"section1", "notakey", "default", 260, 7, std::string("default\0", 8)},
        {"section1", "name1", "default", 4, 3, std::string("val\0", 4)},
        {"section1", "name1", "default", 5, 4, std::string("val1\0", 5)},
        {"section1", "name4", "default", 1, 0, std::string("\0", 1)},
        {nullptr, "name1", "default", 16, 14, std::string("section1\0secti\0\0", 16)},
        {"section1", nullptr, "default", 16, 14, std::string("name1\0name2\0na\0\0", 16)},
        {"section1", "name2", "default", 260, 4, std::string("val2\0", 5)},
        {"section1", "NaMe1", "default", 260, 4, std::string("val1\0", 5)},
        {" section1 ", "  name1 ", "default", 260, 4, std::string("val1\0", 5)},
        {"section1", "name3", "default", 260, 7, std::string("default\0", 8)},
        {"section2", "DoesntExist", "", 260, 0, std::string("\0", 1)},
    };
    for (const Case& c : cases) {
      auto [n, bytes] = S(c.sec, c.key, c.def, c.size);
      EXPECT_EQ(n, c.n) << (c.sec ? c.sec : "(null)") << "/" << (c.key ? c.key : "(null)") << " size " << c.size;
      EXPECT_EQ(bytes.substr(0, c.bytes.size()), c.bytes)
          << (c.sec ? c.sec : "(null)") << "/" << (c.key ? c.key : "(null)") << " size " << c.size;
    }
  }
}

TEST_F(IniFile, ZeroSizeLeavesBufferUntouched) {
  Write(F1);
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(GetPrivateProfileString("section1", "name1", "d", buf, 0, path_), 0u);
  EXPECT_EQ(buf[0], 'x');
}

TEST_F(IniFile, SectionReads) {
  Write(F2);
  struct Case {
    const char* sec;
    uint32_t size, n;
    std::string bytes;
  } cases[] = {
      {"section1", 100, 35, std::string("name1=val1\0name2=\0name3\0name4=val4\0\0", 36)},
      {"section2", 100, 0, std::string("\0\0", 2)},
      {"section3", 100, 6, std::string("=val5\0\0", 7)},
      {"section1", 24, 22, std::string("name1=val1\0name2=\0name\0\0", 24)},
      {"section1", 37, 35, std::string("name1=val1\0name2=\0name3\0name4=val4\0\0\x7f", 37)},
      // An exact fit counts as overflow: the last terminator is cut.
      {"section1", 36, 34, std::string("name1=val1\0name2=\0name3\0name4=val4\0\0", 36)},
      {"nosuch", 100, 0, std::string("\0\0", 2)},
  };
  for (const Case& c : cases) {
    std::string buf(c.size, '\x7f');
    uint32_t n = GetPrivateProfileSection(c.sec, buf.data(), c.size, path_);
    EXPECT_EQ(n, c.n) << c.sec << " " << c.size;
    EXPECT_EQ(buf.substr(0, c.bytes.size()), c.bytes) << c.sec << " " << c.size;
  }
  char buf[8];
  EXPECT_EQ(GetPrivateProfileSection(nullptr, buf, sizeof buf, path_), 0u);
}

TEST_F(IniFile, SectionNamesListCut) {
  Write("[ section1 ]\r\n[section2]\r\n[section3]\r\n");
  EXPECT_EQ(S(nullptr, nullptr, nullptr, 29).first, 27u);
  EXPECT_EQ(S(nullptr, nullptr, nullptr, 28).first, 26u);
  EXPECT_EQ(S(nullptr, nullptr, nullptr, 27).first, 25u);
}

TEST_F(IniFile, EmptyNamesAndLinesBeforeTheFirstSection) {
  Write(F3);
  EXPECT_EQ(S("", "key", "").second.c_str(), std::string("val_e_section"));
  EXPECT_EQ(S("s", "", "").second.c_str(), std::string("val_no_key"));
}

TEST_F(IniFile, HeaderAndQuoteRules) {
  struct Case {
    const char *file, *sec, *key, *expected;
  } cases[] = {
      {"[s]k=v", "s", "k", "d"},                   // text after ']' is ignored
      {"[s  \r\nk=v", "s", "k", "v"},              // missing ']' accepted
      {"k=v\r\n[s]\r\n", "", "k", "d"},            // lines before a section belong to none
      {"[s]\r\nk=  \"  v  \"  ", "s", "k", "  v  "},
      {"[s]\r\nk='\"v\"'", "s", "k", "\"v\""},
      {"[s]\r\nk=\"v'", "s", "k", "\"v'"},
      {"[s]\r\nk=v ;x", "s", "k", "v ;x"},         // no inline comments
      {"[s]\r\n;k=v", "s", ";k", "d"},             // a comment line is no entry
      {"[s]\r\n#k=v", "s", "#k", "v"},             // '#' is ordinary text
      {"[s]\r\nk=first\r\nk=second", "s", "k", "first"},
      {"[s]\r\na=1\r\n[s]\r\nk=v", "s", "k", "d"},  // only the first section is seen
      {"[S]\r\nKIV_Start_Request=12", "s", "KIV_Start_Request ", "12"},
      {"[s]\r\n\tk\t=\tv\t\r\n", "s", "k", "v"},
      {"[s]\r\nk=v\x1a", "s", "k", "v"},            // ^Z is a blank
      {"[s]\r\n\r\n\r\nk=v\n\n", "s", "k", "v"},
  };
  for (const Case& c : cases) {
    Write(c.file);
    EXPECT_EQ(S(c.sec, c.key, "d").second.c_str(), std::string(c.expected)) << c.file;
  }
}

TEST_F(IniFile, Utf16FileIsRead) {
  std::string f("\xFF\xFE", 2);
  const char16_t text[] = u"[s]\r\nk=\u00e9t\u00e9\r\n";
  for (char16_t u : std::u16string(text)) {
    f += static_cast<char>(u & 0xFF);
    f += static_cast<char>(u >> 8);
  }
  Write(f);
  EXPECT_EQ(S("s", "k", "d").second.c_str(), std::string("\xC3\xA9t\xC3\xA9"));
}

TEST_F(IniFile, WritesEditInPlace) {
  struct Step {
    const char *sec, *key, *value;
  };
  struct Case {
    const char* before;  // nullptr: no file
    std::vector<Step> steps;
    const char* after;
  } cases[] = {
      {"", {{"App", "key", ""}}, "[App]\r\nkey=\r\n"},
      {nullptr,
       {{"App1", "key1", "string1"}, {"App1", "key2", "string2"}, {"App1", "key3", "string3"},
        {"App2", "key4", "string4"}, {"App3", "key5", "string5"}},
       "[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n[App3]\r\n"
       "key5=string5\r\n"},
      {"[App1]\r\nkey1=string1\r\nkey2=string2\r\nkey3=string3\r\n[App2]\r\nkey4=string4\r\n[App3]\r\n"
       "key5=string5\r\n",
       {{"App1", "key2", nullptr}, {"App1", "key2", nullptr}, {"App1", nullptr, "x"},
        {"App2", nullptr, nullptr}, {"App3", "key5", nullptr}},
       "[App3]\r\n"},
      {nullptr, {{"   sec   ", "  key  ", " value "}}, "[sec]\r\nkey= value \r\n"},
      {"[sec]\r\nKey=v", {{"SEC", "KEY", "v2"}}, "[sec]\r\nKey=v2\r\n"},
      {"[sec]\r\nb=value\r\na=value\r\n", {{"sec", "z", ""}, {"sec", "b", ""}, {"sec", "y", ""}, {"sec", "a", ""}},
       "[sec]\r\nb=\r\na=\r\nz=\r\ny=\r\n"},
      {nullptr, {{"s", ";key", "v"}}, "[s]\r\n;key=v\r\n"},
      // Comments, blank lines and other sections survive byte for byte.
      {"; family file\n[a]\nx=1 ; note\n\n[b]\r\n; keep\ny=2\n",
       {{"a", "X", "0x5"}, {"a", "new", "n"}, {"b", "y", "3"}, {"c", "z", "4"}},
       "; family file\n[a]\nx=0x5\nnew=n\r\n\n[b]\r\n; keep\ny=3\n[c]\r\nz=4\r\n"},
      {"[s]\nk=1\n[s]\nk=2\n", {{"s", "k", "9"}}, "[s]\nk=9\n[s]\nk=2\n"},
      {"[s]\nk=1\nK=2\n", {{"s", "k", "9"}}, "[s]\nk=9\nK=2\n"},  // the first of duplicate keys, the one read
  };
  for (const Case& c : cases) {
    unlink(path_.c_str());
    if (c.before) Write(c.before);
    for (const Step& s : c.steps) EXPECT_TRUE(WritePrivateProfileString(s.sec, s.key, s.value, path_));
    EXPECT_EQ(Read(), c.after) << (c.before ? c.before : "(no file)");
  }
  // NULs before the first section survive a write.
  Write(std::string("\0\0\r\n[s]\nk=1\n", 12));
  EXPECT_TRUE(WritePrivateProfileString("s", "k", "2", path_));
  EXPECT_EQ(Read(), std::string("\0\0\r\n[s]\nk=2\n", 12));
  EXPECT_EQ(S("s", ";key", "d").second.c_str(), std::string("d"));
}

TEST_F(IniFile, WriteRefusals) {
  EXPECT_FALSE(WritePrivateProfileString(nullptr, "key", "string", path_));
  EXPECT_FALSE(Exists());
  EXPECT_TRUE(WritePrivateProfileString("s", "k", nullptr, path_));  // nothing to delete
  EXPECT_FALSE(Exists());
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", dir_ + "/no/such/dir.ini"));
}

TEST_F(IniFile, WrittenHexReadsBack) {
  ASSERT_TRUE(WritePrivateProfileString("UI_flag", "ReadVerify", "0x1", path_));
  EXPECT_EQ(GetPrivateProfileInt("UI_flag", "ReadVerify", 0, path_), 1u);
}

TEST_F(IniFile, BadFilesGiveClearResults) {
  Profile p;
  EXPECT_EQ(p.load(dir_), LoadStatus::not_regular);  // a folder
  // A FIFO (no writer) and a device that never ends: refused at once, no hang.
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(p.load(dir_ + "/fifo"), LoadStatus::not_regular);
  EXPECT_EQ(GetPrivateProfileInt("s", "k", 7, dir_ + "/fifo"), 7u);
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", dir_ + "/fifo"));
  EXPECT_EQ(p.load("/dev/zero"), LoadStatus::not_regular);
  EXPECT_EQ(p.load(dir_ + "/none"), LoadStatus::not_found);
  // Larger than any settings file: refused without reading it into memory.
  {
    std::ofstream out(path_, std::ios::binary);
    out.seekp(100 << 20);
    out << "x";
  }
  EXPECT_EQ(p.load(path_), LoadStatus::too_large);
  EXPECT_FALSE(WritePrivateProfileString("s", "k", "v", path_));
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, (100 << 20) + 1);  // untouched
  // Binary junk and a very long line parse without trouble.
  std::string junk;
  for (int i = 0; i < 200000; ++i) junk += static_cast<char>((i * 7919) & 0xFF);
  Write("[s]\nk=" + std::string(1 << 20, 'v') + "\n" + junk);
  EXPECT_EQ(p.load(path_), LoadStatus::ok);
  EXPECT_EQ(p.getText("s", "k", "d").size(), 259u);
  EXPECT_EQ(p.getInt("s", "k", 5), 0u);
  // Unreadable file (not for root, who reads everything).
  if (geteuid() != 0) {
    Write("[s]\nk=1\n");
    chmod(path_.c_str(), 0);
    EXPECT_EQ(p.load(path_), LoadStatus::unreadable);
    EXPECT_EQ(GetPrivateProfileInt("s", "k", 7, path_), 7u);
  }
}

// Names in a folder, sorted, "." and ".." left out.
std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  if (DIR* d = opendir(folder.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) out.push_back(e->d_name);
    }
    closedir(d);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A process interrupted while it writes the file (at the moment a new name appears
// beside it) leaves the old content or the new one, whole, and no temporary.
TEST_F(IniFile, InterruptedWriteLeavesNoTemporary) {
  const std::string old = "[s]\r\nk=old\r\n";
  const std::string value(4 << 20, 'v');
  for (int sig : {SIGINT, SIGTERM}) {
    Write(old);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, dir_.c_str(), IN_CREATE), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      InstallInterruptCleanup();
      for (;;) WritePrivateProfileString("s", "k", value.c_str(), path_);
    }
    char events[4096];
    ASSERT_GT(read(watch, events, sizeof events), 0);
    kill(child, sig);
    int st = 0;
    waitpid(child, &st, 0);
    close(watch);
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == sig) << sig;
    EXPECT_EQ(Names(dir_), std::vector<std::string>{"test.ini"}) << sig;
    const std::string now = Read();
    EXPECT_TRUE(now == old || now == "[s]\r\nk=" + value + "\r\n") << sig << ": " << now.size() << " bytes";
  }
}

// A write through a link edits the linked file and keeps the link, as the
// platform's profile calls do.
TEST_F(IniFile, WriteThroughALinkEditsItsTarget) {
  Write("[s]\r\nk=1\r\n");
  const std::string link = dir_ + "/link.ini";
  ASSERT_EQ(symlink(path_.c_str(), link.c_str()), 0);
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  EXPECT_TRUE(WritePrivateProfileString("s", "k", "2", link));
  EXPECT_EQ(Read(), "[s]\r\nk=2\r\n");
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the file keeps its permissions
  EXPECT_EQ(Names(dir_), (std::vector<std::string>{"link.ini", "test.ini"}));
}

// Peak resident memory, in KB, that a child process gains while it loads path
// (the high-water mark is reset just before).
long LoadPeakKb(const std::string& path) {
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    auto field = [](const char* name) {
      std::ifstream in("/proc/self/status");
      for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::strlen(name));
      }
      return -1L;
    };
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = field("VmRSS:");
    long grown = -1;
    {
      Profile p;
      if (p.load(path) == LoadStatus::ok && p.getInt("", "k", 5) == 5 && p.getText("s", "k", "d") == "d") {
        grown = field("VmHWM:") - before;
      }
    }
    (void)!write(fds[1], &grown, sizeof grown);
    _exit(0);
  }
  close(fds[1]);
  long grown = -1;
  if (read(fds[0], &grown, sizeof grown) != sizeof grown) grown = -1;
  close(fds[0]);
  waitpid(child, nullptr, 0);
  return grown;
}

// Files made of the smallest lines there are (empty sections, empty keys, unique
// names) keep a parsed form within a few times their size.
TEST_F(IniFile, ParsedFormStaysWithinAFewTimesTheFileSize) {
  constexpr std::size_t kBytes = 4u << 20;
  std::string unique;
  for (uint32_t i = 0; unique.size() < kBytes; ++i) {
    char line[24];
    std::snprintf(line, sizeof line, i % 2 ? "[%x]\n" : "k%x=\n", i);
    unique += line;
  }
  const struct {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty sections", [] { std::string t; while (t.size() < kBytes) t += "[]\n"; return t; }()},
      {"empty keys", [] { std::string t = "[s]\n"; while (t.size() < kBytes) t += "=\n"; return t; }()},
      {"unique names", unique},
  };
  for (const auto& c : cases) {
    Write(c.text);
    const long kb = LoadPeakKb(path_);
    ASSERT_GE(kb, 0) << c.name;
    EXPECT_LE(static_cast<std::size_t>(kb) * 1024, 6 * c.text.size()) << c.name << ": " << kb << " KB";
  }
}

}  // namespace
}  // namespace kiv::ini
