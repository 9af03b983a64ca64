// The run report: one JSON object per device run, one per line (JSON Lines),
// appended to a file the operator names. Each record says which unit was
// programmed where, with what, how it ended and how long each step took.
//
// Durability: a record is serialised whole, written with one write() to a file
// opened for appending, and synced before append() returns. A crash or power
// loss leaves either the whole line or none of it; a write that the disk cuts
// short (disk full) is taken back, so a failing append leaves no partial line.
// A file that already ends without a line break (written by something else) gets
// one before the first record, so a record never shares a line with stray text.
//
// Thread rule: a ReportWriter may be used from any thread; append() serialises
// writers of one process with a lock. The free functions are pure.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_digest.h"

namespace kiv {

// One step of a device run, as its log lines show it.
struct StepRecord {
  std::string title;
  double seconds = 0;
  bool success = false;  // "SUCCESS" or "FAIL" in the record
};

// One device run.
struct UnitRecord {
  std::string id;          // the record's own id (NewRecordId), "" in older records
  std::string start;       // UTC, ISO 8601 ("2026-12-13T03:22:22.123Z")
  std::string end;
  std::string host;        // the PC's host name
  std::string kivproVersion, libraryVersion;  // of the programs and of libtravox ("" in older records)
  std::string port;        // the port text of the interface path ("" when it has none)
  std::string deviceName;  // the 8-character name at positions 34 to 41
  int64_t deviceNumber = -1;  // -1: "Undefined"
  uint32_t mode = 0;
  bool readVerify = false;
  bool fastVerify = false;  // the read verify was the fast one (images read back whole)
  std::string firmwarePath;  // "" when the run sent no firmware
  uint64_t firmwareSize = 0;
  std::string firmwareSha256;
  std::map<std::string, std::string> imageSha256;  // "AIMG"/"BIMG" -> digest, when used
  // What else decided the run, for tracing a unit back: the ISP core the settings
  // name and the settings file itself ("" when not known or not readable).
  std::string ispCorePath, ispCoreSha256;
  std::string settingsPath, settingsSha256;
  int32_t resultCode = 0;
  std::string resultName;
  uint64_t bytes = 0;          // moved over the link, both directions together
  uint64_t bytesSent = 0;      // to the device
  uint64_t bytesReceived = 0;  // read back from the device
  double seconds = 0;
  double megabytesPerSecond = 0;  // bytes / 10^6 / seconds
  std::vector<StepRecord> steps;
};

// The record as one line of JSON, without the line break.
std::string ToJsonLine(const UnitRecord& record);
// Parses one line. false, with the reason in *why, when the line is not a JSON
// object or a field has the wrong type; absent optional fields keep defaults.
bool ParseJsonLine(std::string_view line, UnitRecord* record, std::string* why);

// A moment as UTC ISO 8601 with milliseconds.
std::string IsoUtc(int64_t unixMilliseconds);
int64_t NowUnixMilliseconds();
// The host name of this PC ("" when unknown).
std::string HostName();
// A new record id: a random UUID (version 4) as text, unique across stations.
std::string NewRecordId();

class ReportWriter {
 public:
  ReportWriter() = default;
  ~ReportWriter();
  ReportWriter(const ReportWriter&) = delete;
  ReportWriter& operator=(const ReportWriter&) = delete;

  // Opens (creating) path for appending. false with the system's reason in *why
  // when the file cannot be written; nothing else is touched then.
  bool open(const std::string& path, std::string* why);
  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  // Appends the record as one line and syncs it. false, with the file as it was,
  // when the line could not be written whole.
  bool append(const UnitRecord& record, std::string* why = nullptr);
  void close();

 private:
  std::mutex mu_;
  int fd_ = -1;
  std::string path_;
};

// What `kivpro-cli report` shows.
struct ReportSummary {
  struct Port {
    uint64_t passed = 0, failed = 0;
  };
  struct SlowStep {
    double seconds = 0;
    std::string title, port, start;
    int64_t deviceNumber = -1;
  };
  uint64_t units = 0;
  std::map<std::string, uint64_t> byResult;  // "NAME(code)" -> units
  std::map<std::string, Port> byPort;        // port text, or the device name without one
  uint64_t bytes = 0;
  double seconds = 0;                 // summed over the units
  double slowestUnitMBps = 0, fastestUnitMBps = 0;
  std::vector<SlowStep> slowestSteps;  // longest first
  std::vector<std::string> skipped;    // "line N: why"
};

// The longest line a report is read with; a longer one is malformed.
inline constexpr std::size_t kMaxReportLine = 1 << 20;

// Reads a report; malformed lines are named in skipped and left out: lines that are
// no record, or whose values no run can have (a negative time, a result code
// outside 32 bits), and lines longer than kMaxReportLine, which are read past
// without being held.
ReportSummary SummarizeReport(std::istream& in, std::size_t slowSteps = 5);
std::string FormatReportSummary(const ReportSummary& summary);
// The same summary as one JSON object (for scripts), with the skipped lines.
std::string ReportSummaryJson(const ReportSummary& summary);

}  // namespace kiv
