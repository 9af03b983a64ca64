// The run report: records survive a write and a read whole, the writer never
// leaves a partial line, and the summary counts what the lines say.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "app/report/run_report.h"

namespace kiv {
namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// getline also returns a last line that has no break, so a cut-off record would still show up here
// as one more line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class TempDir {
 public:
  // The process id keeps concurrent test processes apart and the counter keeps several TempDirs of
  // one process apart; a leftover from an earlier process with the same id is removed first.
  TempDir() : path_(fs::temp_directory_path() / ("kivreport_" + std::to_string(::getpid()) + "_" + std::to_string(++n_))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  static inline int n_ = 0;
  fs::path path_;
};

// Every field gets a value other than its default, and the firmware path holds quotes that need
// escaping, so one round trip exercises each field and the escaping.
UnitRecord FullRecord() {
  UnitRecord r;
  r.start = "2026-12-13T03:22:22.123Z";
  r.end = "2026-12-13T03:22:31.004Z";
  r.host = "line-3";
  r.kivproVersion = "0.1.0";
  r.libraryVersion = "0.1.0";
  r.port = "3-1.4";
  r.deviceName = "3-1.4___";
  r.deviceNumber = 7;
  r.mode = 1;
  r.readVerify = true;
  r.firmwarePath = "/work/fw \"v2\".bin";
  r.firmwareSize = 4194304;
  r.firmwareSha256 = std::string(64, 'a');
  r.imageSha256 = {{"AIMG", std::string(64, 'b')}, {"BIMG", std::string(64, 'c')}};
  r.ispCorePath = "/etc/kivpro/line3/kv100_isp.bin";
  r.ispCoreSha256 = std::string(64, 'd');
  r.settingsPath = "/etc/kivpro/line3/Kiv_Setting.ini";
  r.settingsSha256 = std::string(64, 'e');
  r.resultCode = 6;
  r.resultName = "KIV_FW_PROGRAM_ERROR";
  r.bytes = 6000000;
  r.bytesSent = 4500000;
  r.bytesReceived = 1500000;
  r.seconds = 8.881;
  // 6000000 bytes / 10^6 / 8.881 s gives about 0.6756, the rule given for megabytesPerSecond.
  r.megabytesPerSecond = 0.6756;
  r.steps = {{"Format flash", 1.5, true}, {"Program F/W", 7.25, false}};
  return r;
}

TEST(RunReportRecord, EveryFieldSurvivesOneLine) {
  UnitRecord in = FullRecord();
  std::string line = ToJsonLine(in);
  EXPECT_EQ(line.find('\n'), std::string::npos);
  UnitRecord out;
  std::string why;
  ASSERT_TRUE(ParseJsonLine(line, &out, &why)) << why;
  // Writing the parsed record again must give the same line byte for byte, which covers every
  // field at once, not only those checked below.
  EXPECT_EQ(ToJsonLine(out), line);
  EXPECT_EQ(out.firmwarePath, in.firmwarePath);
  EXPECT_EQ(out.ispCoreSha256, in.ispCoreSha256);
  EXPECT_EQ(out.settingsPath, in.settingsPath);
  EXPECT_EQ(out.libraryVersion, "0.1.0");
  EXPECT_EQ(out.deviceNumber, 7);
  EXPECT_EQ(out.bytesSent, 4500000u);
  EXPECT_EQ(out.bytesReceived, 1500000u);
  ASSERT_EQ(out.steps.size(), 2u);
  EXPECT_FALSE(out.steps[1].success);
  EXPECT_DOUBLE_EQ(out.steps[1].seconds, 7.25);

  // An undefined device, no firmware and a path that is not UTF-8 still give a
  // line that reads back.
  in.deviceNumber = -1;
  in.firmwarePath.clear();
  in.imageSha256.clear();
  in.settingsPath.clear();  // as in records of runs before it was recorded
  // The literal is split so the hex escape does not take in the letters after it; the invalid byte
  // must come back as U+FFFD (EF BF BD), while the line still parses.
  in.host = "bad\xff" "name";
  line = ToJsonLine(in);
  EXPECT_NE(line.find("\"number\":\"Undefined\""), std::string::npos);
  EXPECT_NE(line.find("\"firmware\":null"), std::string::npos);
  EXPECT_NE(line.find("\"settings\":null"), std::string::npos);
  ASSERT_TRUE(ParseJsonLine(line, &out, &why)) << why;
  EXPECT_EQ(out.deviceNumber, -1);
  EXPECT_EQ(out.host, "bad\xef\xbf\xbdname");
}

// Each reason must match exactly, since the summary and the report command show it to the operator
// as "line N: why".
TEST(RunReportRecord, MalformedLinesAreRefusedWithTheirReason) {
  struct Case {
    const char* line;
    const char* why;
  } cases[] = {
      {"", "not JSON"},
      {"{\"result\":{\"code\":0,\"name\":\"KIV_SUCCESS\"}", "not JSON"},
      {"[1,2]", "not a JSON object"},
      {"{\"port\":\"1-1\"}", "\"result\" is not present"},
      {"{\"result\":{\"code\":\"0\"}}", "\"code\" is not a whole number"},
      {"{\"result\":{\"code\":0},\"seconds\":\"fast\"}", "\"seconds\" is not a number"},
      {"{\"result\":{\"code\":0},\"steps\":[3]}", "\"steps\" is not a list of steps"},
      {"{\"result\":{\"code\":0},\"read_verify\":1}", "\"read_verify\" is not true or false"},
      // Values no run has: a code beyond 32 bits would read as another code (2^40 as 0).
      {"{\"result\":{\"code\":1099511627776}}", "\"code\" is not a whole number from -2147483648 to 2147483647"},
      {"{\"result\":{\"code\":-2147483649}}", "\"code\" is not a whole number from -2147483648 to 2147483647"},
      {"{\"result\":{\"code\":0},\"bytes\":-5}", "\"bytes\" is not a whole number from 0 to 18446744073709551615"},
      {"{\"result\":{\"code\":0},\"number\":-1}", "\"number\" is not a whole number from 0 to 9223372036854775807"},
      {"{\"result\":{\"code\":0},\"mode\":4294967296}", "\"mode\" is not a whole number from 0 to 4294967295"},
      {"{\"result\":{\"code\":0},\"seconds\":-0.5}", "\"seconds\" is not 0 or more"},
      {"{\"result\":{\"code\":0},\"steps\":[{\"seconds\":-1}]}", "\"seconds\" is not 0 or more"},
  };
  for (const Case& c : cases) {
    UnitRecord r;
    std::string why;
    // A fresh record for each case keeps fields filled by one case from affecting the next.
    EXPECT_FALSE(ParseJsonLine(c.line, &r, &why)) << c.line;
    EXPECT_EQ(why, c.why) << c.line;
  }
}

TEST(RunReportHelpers, TimeAndDigest) {
  EXPECT_EQ(IsoUtc(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(IsoUtc(1797132142123), "2026-12-13T03:22:22.123Z");
  TempDir dir;
  std::ofstream(dir.path() / "abc") << "abc";
  std::string hex;
  uint64_t size = 0;
  // "abc" is the standard SHA-256 test input; size must report the 3 bytes read.
  ASSERT_TRUE(Sha256OfFile((dir.path() / "abc").string(), &hex, &size));
  EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(size, 3u);
  EXPECT_FALSE(Sha256OfFile((dir.path() / "missing").string(), &hex, &size));
  // A FIFO (no writer) is refused at once rather than read until a writer comes.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  // Without this refusal the test would block here, as nothing ever opens the FIFO for writing.
  EXPECT_FALSE(Sha256OfFile((dir.path() / "fifo").string(), &hex, &size));
}

// Every open below fails: why carries the system's text for a missing folder, or "not a regular
// file" for devices and FIFOs, and the writer stays closed so append fails too.
TEST(RunReportWriter, RefusesWhatCannotBeWrittenBeforeAnyRecord) {
  TempDir dir;
  ReportWriter w;
  std::string why;
  EXPECT_FALSE(w.open(dir.path().string(), &why));  // a folder
  EXPECT_FALSE(why.empty());
  EXPECT_FALSE(w.open((dir.path() / "no" / "such" / "report.jsonl").string(), &why));
  EXPECT_EQ(why, "No such file or directory");
  // /dev/null can be written, so it is refused by its file type, not by a permission error.
  EXPECT_FALSE(w.open("/dev/null", &why));
  EXPECT_EQ(why, "not a regular file");
  // A FIFO with no reader is refused at once, as no regular file.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(w.open((dir.path() / "fifo").string(), &why));
  EXPECT_EQ(why, "not a regular file");
  EXPECT_FALSE(w.isOpen());
  EXPECT_FALSE(w.append(FullRecord(), &why));
}

TEST(RunReportWriter, AppendsWholeLinesAfterStrayText) {
  TempDir dir;
  const fs::path file = dir.path() / "run.jsonl";
  // The stray text has no line break at its end, so the writer has to add one before its first
  // record.
  std::ofstream(file) << "{\"cut\":";  // a line something else left unfinished
  ReportWriter w;
  std::string why;
  ASSERT_TRUE(w.open(file.string(), &why)) << why;
  ASSERT_TRUE(w.append(FullRecord(), &why)) << why;
  w.close();
  // The second open finds the file already ending in a break and must add none, which is why
  // exactly three lines are expected.
  ASSERT_TRUE(w.open(file.string(), &why)) << why;
  ASSERT_TRUE(w.append(FullRecord(), &why)) << why;
  std::vector<std::string> lines = Lines(ReadAll(file));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "{\"cut\":");
  EXPECT_EQ(lines[1], ToJsonLine(FullRecord()));
  EXPECT_EQ(lines[2], lines[1]);
}

TEST(RunReportWriter, AWriteCutShortIsTakenBack) {
  TempDir dir;
  const fs::path file = dir.path() / "run.jsonl";
  ReportWriter w;
  std::string why;
  ASSERT_TRUE(w.open(file.string(), &why)) << why;
  ASSERT_TRUE(w.append(FullRecord(), &why)) << why;
  const std::string before = ReadAll(file);
  // The file may grow by 20 bytes only: the next record is cut by the system.
  struct sigaction ignore {}, old {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old);
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  rlimit small = saved;
  // Only 20 bytes of the next record fit, far fewer than a whole record, so the system cuts that
  // write short.
  small.rlim_cur = before.size() + 20;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool appended = w.append(FullRecord(), &why);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  ::sigaction(SIGXFSZ, &old, nullptr);
  // The failed append must give a reason.
  EXPECT_FALSE(appended);
  EXPECT_FALSE(why.empty());
  // The file must equal its bytes from before the failed append, so the 20 bytes that did get in
  // were taken back.
  EXPECT_EQ(ReadAll(file), before);
  // With the limit restored the same writer appends again, leaving exactly two whole lines.
  ASSERT_TRUE(w.append(FullRecord(), &why)) << why;
  EXPECT_EQ(Lines(ReadAll(file)).size(), 2u);
}

// Eight threads append 25 records each through one writer, with bytes counting 0 to 24; every line
// must parse and each worker's values must appear in order, so no line is torn, mixed with
// another, lost or reordered.
TEST(RunReportWriter, WorkersAppendingAtOnceKeepEveryLineWhole) {
  TempDir dir;
  const fs::path file = dir.path() / "run.jsonl";
  ReportWriter w;
  std::string why;
  ASSERT_TRUE(w.open(file.string(), &why)) << why;
  constexpr int kWorkers = 8, kEach = 25;
  std::vector<std::thread> workers;
  for (int t = 0; t < kWorkers; ++t) {
    // Each worker builds its own record; only the writer is shared between threads.
    workers.emplace_back([&w, t] {
      UnitRecord r = FullRecord();
      r.deviceNumber = t;
      for (int i = 0; i < kEach; ++i) {
        r.bytes = static_cast<uint64_t>(i);
        EXPECT_TRUE(w.append(r));
      }
    });
  }
  for (auto& t : workers) t.join();
  std::vector<int> perWorker(kWorkers);
  for (const std::string& line : Lines(ReadAll(file))) {
    UnitRecord r;
    ASSERT_TRUE(ParseJsonLine(line, &r, &why)) << why;
    ASSERT_GE(r.deviceNumber, 0);
    ASSERT_LT(r.deviceNumber, kWorkers);
    // perWorker[n] is the next bytes value expected from worker n, so a missing or out-of-order
    // line of that worker fails here.
    EXPECT_EQ(r.bytes, static_cast<uint64_t>(perWorker[r.deviceNumber]++));
  }
  // Each worker must have exactly kEach lines, none lost and none doubled.
  for (int n : perWorker) EXPECT_EQ(n, kEach);
}

TEST(RunReportSummary, CountsByResultAndPortAndFindsSlowSteps) {
  auto unit = [](const char* port, int32_t code, const char* name, double seconds, uint64_t bytes,
                 std::vector<StepRecord> steps) {
    UnitRecord r;
    r.port = port;
    r.deviceName = "~0000000";
    r.resultCode = code;
    r.resultName = name;
    r.seconds = seconds;
    r.bytes = bytes;
    // Gives the per-unit MB/s the summary compares: 20000000 / 10^6 / 2 = 10 for the first unit, 5
    // for the second, 0 for the failed one.
    r.megabytesPerSecond = static_cast<double>(bytes) / 1e6 / seconds;
    r.steps = std::move(steps);
    return ToJsonLine(r);
  };
  std::string text = unit("1-1", 0, "KIV_SUCCESS", 2, 20000000, {{"Format flash", 0.5, true}, {"Program F/W", 1.5, true}}) +
                     "\n" + unit("1-2", 0, "KIV_SUCCESS", 4, 20000000, {{"Program F/W", 3.5, true}}) + "\n" +
                     "{\"half a line\n" +  // line 3
                     "\n" +                // blank lines are not records
                     unit("1-2", 6, "KIV_FW_PROGRAM_ERROR", 1, 0, {{"Program F/W", 0.25, false}}) + "\r\n" +
                     "{" + std::string(kMaxReportLine, ' ') + "}\n" +  // line 6: read past, not held
                     "42\n";  // line 7
  std::istringstream in(text);
  // With slowSteps = 2 only the two longest steps are kept: 3.5 s on 1-2, then 1.5 s on 1-1; the
  // 0.5 s and 0.25 s steps are dropped.
  ReportSummary s = SummarizeReport(in, 2);
  EXPECT_EQ(s.units, 3u);
  EXPECT_EQ(s.skipped, (std::vector<std::string>{"line 3: not JSON", "line 6: longer than 1 MiB",
                                                 "line 7: not a JSON object"}));
  EXPECT_EQ(s.byResult, (std::map<std::string, uint64_t>{{"KIV_SUCCESS(0)", 2}, {"KIV_FW_PROGRAM_ERROR(6)", 1}}));
  // The failed unit adds no third port; it is counted as failed under the "1-2" that also has a
  // passed unit.
  ASSERT_EQ(s.byPort.size(), 2u);
  EXPECT_EQ(s.byPort["1-1"].passed, 1u);
  EXPECT_EQ(s.byPort["1-2"].passed, 1u);
  EXPECT_EQ(s.byPort["1-2"].failed, 1u);
  // 20000000 + 20000000 + 0 bytes, and 2 + 4 + 1 = 7 seconds, summed over all three units, the
  // failed one included.
  EXPECT_EQ(s.bytes, 40000000u);
  EXPECT_DOUBLE_EQ(s.seconds, 7);
  // The failed unit, at 0 MB/s, is not taken as the slowest; 5 comes from 20 MB in 4 s and 10 from
  // 20 MB in 2 s.
  EXPECT_DOUBLE_EQ(s.slowestUnitMBps, 5);
  EXPECT_DOUBLE_EQ(s.fastestUnitMBps, 10);
  ASSERT_EQ(s.slowestSteps.size(), 2u);
  EXPECT_EQ(s.slowestSteps[0].port, "1-2");
  EXPECT_DOUBLE_EQ(s.slowestSteps[0].seconds, 3.5);
  EXPECT_DOUBLE_EQ(s.slowestSteps[1].seconds, 1.5);
  const std::string shown = FormatReportSummary(s);
  EXPECT_NE(shown.find("3 units: 2 passed, 1 failed\n"), std::string::npos) << shown;
  // 40 MB over the 7 s summed above is 5.714..., shown with two decimals.
  EXPECT_NE(shown.find("40.0 MB in 7.0 s of device runs: 5.71 MB/s"), std::string::npos) << shown;
}

}  // namespace
}  // namespace kiv
