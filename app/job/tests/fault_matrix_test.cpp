// Program All with read verify on three devices while the middle one meets a fault
// that kivsim injects, at each step of the run: the faulty device ends with its
// result code and its FAIL and result lines, every call stays within its bound, and
// the two other devices finish with SUCCESS and verified content.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>

#include "app/job/tests/job_fixture.h"

namespace kiv {
namespace {

using testing::JobSim;

constexpr const char* kFaulty = "KS000002";

struct Transfer {
  std::string command, kind;
  uint32_t length = 0;
};

// Where a step of Program All begins in a device's transfer trace.
struct Step {
  const char* name;
  std::function<bool(const Transfer& t, bool copied)> starts;
};

const Step kSteps[] = {
    {"isp", [](const Transfer&, bool) { return true; }},
    {"erase", [](const Transfer& t, bool) { return t.command == "NandTotalErase"; }},
    {"firmware", [](const Transfer& t, bool) { return t.command == "NandFWProgram"; }},
    {"copy", [](const Transfer& t, bool) { return t.command == "ResCreateAndWriteFile"; }},
    {"verify", [](const Transfer& t, bool copied) { return copied && t.kind == "bulk-in"; }},
    {"fetch", [](const Transfer& t, bool) { return t.command == "ResUploadToPC"; }},
    // The firmware read back: the first large bulk-in after the copy.
    {"fw-read", [](const Transfer& t, bool copied) { return copied && t.kind == "bulk-in" && t.length > 8192; }},
};

// The fault's argument that makes it hit the first transfer of its kind at or after
// the step's start: kivsim counts controls, bulks and all transfers separately.
std::string Argument(const std::vector<Transfer>& trace, std::size_t start, const std::string& fault) {
  uint64_t controls = 0, bulks = 0;
  for (std::size_t i = 0; i < trace.size(); ++i) {
    const bool control = trace[i].kind == "control";
    controls += control ? 1 : 0;
    bulks += control ? 0 : 1;
    if (i < start) continue;
    if (fault == "stall" || fault == "disconnect") return std::to_string(i + 1);
    if (fault == "fail-control" && control) return std::to_string(controls);
    if ((fault == "fail-bulk" || fault == "short") && !control) return std::to_string(bulks);
    if (fault == "corrupt" && trace[i].kind == "bulk-in") return std::to_string(bulks);
  }
  return {};
}

struct Case {
  const char* fault;
  const char* step;
  int32_t code;          // the faulty device's result
  const char* failLine;  // its FAIL line before the result line; "" when the step logs none
};

// The log as the fixture records it, and a fault set on the faulty device the moment
// a line is logged: its worker waits in the sent report until the fault is in place.
class TriggerView final : public LogView {
 public:
  TriggerView(testing::RecordingView& inner, testing::SimSession& session) : inner_(inner), session_(session) {}
  void append(std::string_view text) override {
    inner_.append(text);
    if (!line_.empty() && text.find(line_) != std::string_view::npos) {
      session_.admin(words_);
      line_.clear();
    }
  }
  void clear() override { inner_.clear(); }
  void arm(const std::string& line, const std::string& words) {
    line_ = line;
    words_ = words;
  }

 private:
  testing::RecordingView& inner_;
  testing::SimSession& session_;
  std::string line_, words_;
};

// The first transfer of the fault's kind from the step's start on meets the fault:
// from "erase" on, the first bulk transfer is the reserved-area header read of the
// firmware step. "verify" is the first listing read back, "fetch" the first file,
// "fw-read" the firmware read back for its compare.
const Case kCases[] = {
    {"fail-control", "isp", KIV_CHECK_ISP_STATUS_ERROR, "Check ISP core -- FAIL --"},
    {"fail-control", "erase", KIV_NAND_ERASE_ERROR, "Format Flash -- FAIL --"},
    {"fail-control", "firmware", KIV_FW_PROGRAM_ERROR, "Program All -- FAIL --"},
    {"fail-control", "copy", KIV_VFS_CREATE_FILE_ERROR, "Burn playlist.m3u -- FAIL --"},
    {"fail-control", "verify", KIV_GET_FILE_INFO_PACK_ERROR, "Read Verify -- FAIL --"},
    {"fail-control", "fetch", KIV_WRITE_FILE_ERROR, "Read Verify -- FAIL --"},
    {"fail-bulk", "isp", KIV_CHECK_ISP_STATUS_ERROR, "Check ISP core -- FAIL --"},
    {"fail-bulk", "erase", KIV_GET_RSV_HEADER_ERROR, "Program All -- FAIL --"},
    {"fail-bulk", "firmware", KIV_FW_PROGRAM_ERROR, "Program All -- FAIL --"},
    {"fail-bulk", "copy", KIV_VFS_WRITE_FILE_ERROR, "Burn playlist.m3u -- FAIL --"},
    {"fail-bulk", "verify", KIV_GET_FILE_INFO_ERROR, "Read Verify -- FAIL --"},
    {"fail-bulk", "fetch", KIV_WRITE_FILE_ERROR, "Read Verify -- FAIL --"},
    {"short", "isp", KIV_CHECK_ISP_STATUS_ERROR, "Check ISP core -- FAIL --"},
    {"short", "erase", KIV_GET_RSV_HEADER_ERROR, "Program All -- FAIL --"},
    {"short", "firmware", KIV_FW_PROGRAM_ERROR, "Program All -- FAIL --"},
    {"short", "copy", KIV_VFS_WRITE_FILE_ERROR, "Burn playlist.m3u -- FAIL --"},
    {"short", "verify", KIV_GET_FILE_INFO_ERROR, "Read Verify -- FAIL --"},
    {"short", "fetch", KIV_WRITE_FILE_ERROR, "Read Verify -- FAIL --"},
    {"stall", "isp", KIV_CHECK_ISP_STATUS_ERROR, "Check ISP core -- FAIL --"},
    {"stall", "erase", KIV_NAND_ERASE_ERROR, "Format Flash -- FAIL --"},
    {"stall", "firmware", KIV_FW_PROGRAM_ERROR, "Program All -- FAIL --"},
    {"stall", "copy", KIV_VFS_CREATE_FILE_ERROR, "Burn playlist.m3u -- FAIL --"},
    {"stall", "verify", KIV_GET_FILE_INFO_ERROR, "Read Verify -- FAIL --"},
    {"stall", "fetch", KIV_WRITE_FILE_ERROR, "Read Verify -- FAIL --"},
    {"disconnect", "isp", KIV_CHECK_ISP_STATUS_ERROR, "Check ISP core -- FAIL --"},
    {"disconnect", "erase", KIV_NAND_ERASE_ERROR, "Format Flash -- FAIL --"},
    {"disconnect", "firmware", KIV_FW_PROGRAM_ERROR, "Program All -- FAIL --"},
    {"disconnect", "copy", KIV_VFS_CREATE_FILE_ERROR, "Burn playlist.m3u -- FAIL --"},
    {"disconnect", "verify", KIV_GET_FILE_INFO_ERROR, "Read Verify -- FAIL --"},
    {"disconnect", "fetch", KIV_WRITE_FILE_ERROR, "Read Verify -- FAIL --"},
    {"corrupt", "isp", KIV_SUCCESS, ""},
    {"corrupt", "fw-read", KIV_READ_DIFFERENT_ERROR, "Read Verify -- FAIL --"},
    {"busy 3", "after-isp", KIV_SUCCESS, ""},
    {"busy forever", "after-isp", KIV_NAND_ERASE_ERROR, "Format Flash -- FAIL --"},
};
class FaultMatrix : public JobSim, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    JobSim::SetUp();
    settings_.fwReadVerify = 0;
    DeviceList learnt;
    for (const char* name : {"KS000001", kFaulty, "KS000003"}) {
      DeviceName n;
      std::copy(name, name + 8, n.begin());
      learnt.add(n);
    }
    ASSERT_TRUE(learnt.save((dir_ / kDevInfoName).string()));
    startBus(3);
    modeBlock_ = {kModeProgramAll, 1};
  }

  // One Program All with verify on all three; the lines.
  std::vector<std::string> programAll() {
    ProgrammingJob job(page(), &settings_);
    DeviceList learnt;
    learnt.load((dir_ / kDevInfoName).string());
    job.setLearntDevices(learnt);
    return runOnAll(job);
  }
};

// One test per kind of fault, each at every step.
TEST_P(FaultMatrix, AtEachStepOnlyTheFaultyDeviceFails) {
  const std::string kind = GetParam();
  // The faulty device's transfers in a clean run.
  traceOn();
  auto clean = programAll();
  for (int d = 0; d < 3; ++d) ASSERT_TRUE(Has(clean, DeviceResultLine(0, d).substr(0, DeviceResultLine(0, d).size() - 1))) << view_.text();
  std::vector<Transfer> trace;
  for (const std::string& l : traceLines("this command never comes")) {
    if (TraceField(l, "device") == kFaulty) trace.push_back({TraceField(l, "command"), TraceField(l, "kind"),
                                                        static_cast<uint32_t>(std::atoi(TraceField(l, "length").c_str()))});
  }
  ASSERT_FALSE(trace.empty());
  std::map<std::string, std::size_t> starts;
  for (const Step& s : kSteps) {
    bool copied = false;
    for (std::size_t i = 0; i < trace.size(); ++i) {
      copied = copied || trace[i].command == "ResCreateAndWriteFile";
      if (s.starts(trace[i], copied)) {
        starts[s.name] = i;
        break;
      }
    }
    ASSERT_TRUE(starts.count(s.name)) << s.name;
  }



  for (const Case& c : kCases) {
    if (std::string(c.fault).rfind(kind, 0) != 0) continue;
    SCOPED_TRACE(std::string(c.fault) + " at " + c.step);
    log_.bind((dir_ / "DEFAULT.LOG").string(), &view_);
    // A fresh bus: a disconnect leaves the device off it.
    manager_.reset();
    session_.stop();
    startBus(3);
    TriggerView trigger(view_, session_);
    log_.bind((dir_ / "DEFAULT.LOG").string(), &trigger);
    std::string words = std::string("fault ") + kFaulty + " " + c.fault;
    // Polls that end only at their bound run on virtual time alone.
    session_.clock.setRealPauseMs(std::string(c.fault) == "busy forever" ? 0 : 5);
    if (std::string(c.step) == "after-isp") {
      // Busy answers count idle checks, not transfers: they begin once the ISP check is done.
      trigger.arm("[Dev NO.1]: Check ISP core -- SUCCESS -- ", words);
    } else {
      const std::string arg = Argument(trace, starts[c.step], c.fault);
      ASSERT_FALSE(arg.empty());
      ASSERT_TRUE(session_.admin(words + " " + arg));
    }
    const auto started = std::chrono::steady_clock::now();
    auto all = programAll();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_LT(seconds, 60.0) << "a call outlasted its bound";
    for (int d : {0, 2}) {
      EXPECT_TRUE(Has(all, "[Dev NO." + std::to_string(d) + "] -- SUCCESS -- ! ")) << view_.text();
    }
    if (c.code == KIV_SUCCESS) {
      EXPECT_TRUE(Has(all, "[Dev NO.1] -- SUCCESS -- ! ")) << view_.text();
      continue;
    }
    const std::string result = DeviceResultLine(c.code, 1);
    EXPECT_NE(view_.text().find(result), std::string::npos) << view_.text();
    if (c.code == KIV_READ_DIFFERENT_ERROR) {
      EXPECT_NE(view_.text().find("[Dev NO.1]Read verify error: \n \tfw.bin \n"), std::string::npos) << view_.text();
    }
    if (*c.failLine) {
      EXPECT_TRUE(Has(all, std::string("[Dev NO.1]: ") + c.failLine + " ")) << view_.text();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultMatrix,
                         ::testing::Values("fail-control", "fail-bulk", "short", "stall", "disconnect", "corrupt",
                                           "busy"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string n = info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

}  // namespace
}  // namespace kiv
