#include "app/report/run_report.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>


#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <ctime>
#include <istream>
#include <limits>
#include <memory>
#include <type_traits>
#include <nlohmann/json.hpp>

#include "common/platform/file_io.h"
#include "common/platform/host.h"

namespace kiv {
namespace {

using nlohmann::json;

const char* Outcome(bool success) { return success ? "SUCCESS" : "FAIL"; }

// Field readers that never throw: a present field of the wrong type is an error,
// an absent one keeps the default.
class FieldReader {
 public:
  FieldReader(const json& object, std::string* why) : obj_(object), why_(why) {}
  bool ok() const { return ok_; }

  void text(const char* key, std::string* out) {
    if (const json* v = find(key)) {
      if (v->is_string()) *out = v->get_ref<const std::string&>();
      else if (!v->is_null()) fail(key, "a text");
    }
  }
  // A whole number from least up to what T holds: a value its field cannot hold
  // (a result code of 2^40, a negative count of bytes) is no record to take in.
  template <typename T>
  void integer(const char* key, T* out, int64_t least = std::is_signed_v<T> ? std::numeric_limits<T>::min() : 0) {
    const json* v = find(key);
    if (!v || v->is_null()) return;
    if (!v->is_number_integer()) return fail(key, "a whole number");
    const auto most = static_cast<uint64_t>(std::numeric_limits<T>::max());
    const bool fits = v->is_number_unsigned()
                          ? v->get<uint64_t>() <= most
                          : v->get<int64_t>() >= least &&
                                (v->get<int64_t>() < 0 || static_cast<uint64_t>(v->get<int64_t>()) <= most);
    if (fits) {
      *out = v->is_number_unsigned() ? static_cast<T>(v->get<uint64_t>()) : static_cast<T>(v->get<int64_t>());
    } else {
      fail(key, "a whole number from " + std::to_string(least) + " to " + std::to_string(most));
    }
  }
  // A number of 0 or more (a time, a rate).
  void number(const char* key, double* out) {
    if (const json* v = find(key)) {
      if (!v->is_number()) fail(key, "a number");
      else if (v->get<double>() < 0) fail(key, "0 or more");
      else *out = v->get<double>();
    }
  }
  void boolean(const char* key, bool* out) {
    if (const json* v = find(key)) {
      if (v->is_boolean()) *out = v->get<bool>();
      else fail(key, "true or false");
    }
  }
  const json* object(const char* key) { return typed(key, &json::is_object, "an object"); }
  const json* array(const char* key) { return typed(key, &json::is_array, "a list"); }
  // Takes the outcome of a reader of a nested object (built with why() as its
  // reason, so the first problem found is the one told).
  void absorb(const FieldReader& nested) { ok_ = ok_ && nested.ok(); }
  std::string* why() const { return ok_ ? why_ : nullptr; }
  void fail(const std::string& key, const std::string& what) {
    if (ok_ && why_) *why_ = "\"" + key + "\" is not " + what;
    ok_ = false;
  }

 private:
  const json* find(const char* key) {
    auto it = obj_.find(key);
    return it == obj_.end() ? nullptr : &*it;
  }
  const json* typed(const char* key, bool (json::*is)() const noexcept, const char* what) {
    const json* v = find(key);
    if (!v || v->is_null()) return nullptr;
    if (!(v->*is)()) {
      fail(key, what);
      return nullptr;
    }
    return v;
  }

  const json& obj_;
  std::string* why_;
  bool ok_ = true;
};

std::string SystemError(int err) { return std::strerror(err); }

}  // namespace

std::string ToJsonLine(const UnitRecord& r) {
  json steps = json::array();
  for (const StepRecord& s : r.steps) {
    steps.push_back({{"title", s.title}, {"seconds", s.seconds}, {"outcome", Outcome(s.success)}});
  }
  json images = json::object();
  for (const auto& [name, digest] : r.imageSha256) images[name] = digest;
  auto file = [](const std::string& path, const std::string& digest) {
    return path.empty() ? json(nullptr) : json{{"path", path}, {"sha256", digest}};
  };
  json firmware = nullptr;
  if (!r.firmwarePath.empty()) {
    firmware = {{"path", r.firmwarePath}, {"size", r.firmwareSize}, {"sha256", r.firmwareSha256}};
  }
  json line = {
      {"id", r.id},
      {"start", r.start},
      {"end", r.end},
      {"host", r.host},
      {"versions", {{"kivpro", r.kivproVersion}, {"libtravox", r.libraryVersion}}},
      {"port", r.port},
      {"device", r.deviceName},
      {"number", r.deviceNumber < 0 ? json("Undefined") : json(r.deviceNumber)},
      {"mode", r.mode},
      {"read_verify", r.readVerify},
      {"fast_verify", r.fastVerify},
      {"firmware", firmware},
      {"images", images},
      {"isp_core", file(r.ispCorePath, r.ispCoreSha256)},
      {"settings", file(r.settingsPath, r.settingsSha256)},
      {"result", {{"code", r.resultCode}, {"name", r.resultName}}},
      {"bytes", r.bytes},
      {"bytes_sent", r.bytesSent},
      {"bytes_received", r.bytesReceived},
      {"seconds", r.seconds},
      {"mb_per_s", r.megabytesPerSecond},
      {"steps", steps},
  };
  // Texts that are not UTF-8 (PC paths in another character set) are written
  // with U+FFFD rather than refused.
  return line.dump(-1, ' ', false, json::error_handler_t::replace);
}

bool ParseJsonLine(std::string_view line, UnitRecord* r, std::string* why) {
  json value = json::parse(line.begin(), line.end(), nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) {
    if (why) *why = "not JSON";
    return false;
  }
  if (!value.is_object()) {
    if (why) *why = "not a JSON object";
    return false;
  }
  *r = UnitRecord{};
  FieldReader f(value, why);
  if (value.contains("id")) f.text("id", &r->id);  // records of older runs lack it
  f.text("start", &r->start);
  f.text("end", &r->end);
  f.text("host", &r->host);
  f.text("port", &r->port);
  f.text("device", &r->deviceName);
  if (auto it = value.find("number"); it != value.end() && !it->is_string()) f.integer("number", &r->deviceNumber, 0);
  f.integer("mode", &r->mode);
  f.boolean("read_verify", &r->readVerify);
  if (value.contains("fast_verify")) f.boolean("fast_verify", &r->fastVerify);  // records of older runs lack it
  if (const json* fw = f.object("firmware")) {
    FieldReader g(*fw, f.why());
    g.text("path", &r->firmwarePath);
    g.integer("size", &r->firmwareSize);
    g.text("sha256", &r->firmwareSha256);
    f.absorb(g);
  }
  // Records of older runs lack the versions, the ISP core and the settings file.
  if (auto it = value.find("versions"); it != value.end()) {
    if (const json* v = f.object("versions")) {
      FieldReader g(*v, f.why());
      g.text("kivpro", &r->kivproVersion);
      g.text("libtravox", &r->libraryVersion);
      f.absorb(g);
    }
  }
  for (const auto& [key, path, digest] : {std::tuple{"isp_core", &r->ispCorePath, &r->ispCoreSha256},
                                          std::tuple{"settings", &r->settingsPath, &r->settingsSha256}}) {
    if (auto it = value.find(key); it != value.end() && !it->is_null()) {
      if (const json* o = f.object(key)) {
        FieldReader g(*o, f.why());
        g.text("path", path);
        g.text("sha256", digest);
        f.absorb(g);
      }
    }
  }
  if (const json* images = f.object("images")) {
    for (const auto& [name, digest] : images->items()) {
      if (!digest.is_string()) f.fail("images", "a list of digests");
      else r->imageSha256[name] = digest.get<std::string>();
    }
  }
  if (const json* result = f.object("result")) {
    FieldReader g(*result, f.why());
    g.integer("code", &r->resultCode);
    g.text("name", &r->resultName);
    f.absorb(g);
  } else if (f.ok()) {
    f.fail("result", "present");
  }
  f.integer("bytes", &r->bytes);
  f.integer("bytes_sent", &r->bytesSent);
  f.integer("bytes_received", &r->bytesReceived);
  f.number("seconds", &r->seconds);
  f.number("mb_per_s", &r->megabytesPerSecond);
  if (const json* steps = f.array("steps")) {
    for (const json& s : *steps) {
      if (!s.is_object()) {
        f.fail("steps", "a list of steps");
        break;
      }
      StepRecord step;
      std::string outcome;
      FieldReader g(s, f.why());
      g.text("title", &step.title);
      g.number("seconds", &step.seconds);
      g.text("outcome", &outcome);
      step.success = outcome == "SUCCESS";
      f.absorb(g);
      r->steps.push_back(std::move(step));
    }
  }
  return f.ok();
}

std::string IsoUtc(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  const sys_days day = floor<days>(t);
  const year_month_day date{day};
  const hh_mm_ss<milliseconds> time{t - day};
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
  return buf;
}

int64_t NowUnixMilliseconds() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string NewRecordId() {
  uint8_t b[16];
  if (!platform::RandomBytes(b, sizeof b)) {
    // No system randomness: the clock, the process and a counter still tell
    // this station's records apart.
    static std::atomic<uint64_t> counter{0};
    const uint64_t t = static_cast<uint64_t>(NowUnixMilliseconds()), c = counter++;
    const uint64_t pid = static_cast<uint64_t>(::getpid());
    for (std::size_t i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(t >> (8 * i));
    for (std::size_t i = 0; i < 4; ++i) b[8 + i] = static_cast<uint8_t>(pid >> (8 * i));
    for (std::size_t i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(c >> (8 * i));
  }
  b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

std::string HostName() { return platform::HostName(); }

// ---- writer ----

ReportWriter::~ReportWriter() { close(); }

bool ReportWriter::open(const std::string& path, std::string* why) {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Without blocking: a FIFO given as the report must not hold the run up before
  // it is refused as no regular file below.
  fd_ = platform::OpenFile(path, platform::FileAccess::append_or_create);
  if (fd_ < 0) {
    if (why) *why = errno == ENXIO ? std::string("not a regular file") : SystemError(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (why) *why = "not a regular file";
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  // Stray text at the end (no line break) must not take our first record.
  if (st.st_size > 0) {
    int rd = platform::OpenFile(path, platform::FileAccess::read);
    char last = '\n';
    if (rd >= 0) {
      if (platform::ReadAt(rd, &last, 1, static_cast<uint64_t>(st.st_size - 1)) != 1) last = '\n';
      ::close(rd);
    }
    if (last != '\n' && ::write(fd_, "\n", 1) != 1) {
      if (why) *why = SystemError(errno);
      ::close(fd_);
      fd_ = -1;
      return false;
    }
  }
  path_ = path;
  return true;
}

bool ReportWriter::append(const UnitRecord& record, std::string* why) {
  std::string line = ToJsonLine(record);
  line.push_back('\n');
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ < 0) {
    if (why) *why = "the report is not open";
    return false;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    if (why) *why = SystemError(errno);
    return false;
  }
  ssize_t n;
  do {
    n = ::write(fd_, line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n != static_cast<ssize_t>(line.size())) {
    int err = n < 0 ? errno : ENOSPC;
    // Take a cut line back so the file keeps whole records only.
    if (n > 0 && ::ftruncate(fd_, st.st_size) != 0) {
      // Nothing more can be done; the reader skips the cut line by number.
    }
    if (why) *why = SystemError(err);
    return false;
  }
  if (platform::SyncFile(fd_) != 0) {
    if (why) *why = SystemError(errno);
    return false;
  }
  return true;
}

void ReportWriter::close() {
  std::lock_guard<std::mutex> lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ---- summary ----

namespace {

// Reads one line (its break dropped) of at most kMaxReportLine bytes; the rest of a
// longer one is read to its end without being kept (*tooLong). False at the end of
// the input.
bool ReadBoundedLine(std::istream& in, std::string& line, bool* tooLong) {
  line.clear();
  *tooLong = false;
  std::streambuf* buffer = in.rdbuf();
  if (buffer == nullptr || !in.good()) return false;
  bool any = false;
  for (;;) {
    const int c = buffer->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return any;
    }
    any = true;
    if (c == '\n') return true;
    if (line.size() < kMaxReportLine) {
      line.push_back(static_cast<char>(c));
    } else {
      *tooLong = true;
    }
  }
}

}  // namespace

ReportSummary SummarizeReport(std::istream& in, std::size_t slowSteps) {
  ReportSummary s;
  std::string line;
  std::size_t number = 0;
  bool haveRate = false;
  bool tooLong = false;
  while (ReadBoundedLine(in, line, &tooLong)) {
    ++number;
    if (tooLong) {
      s.skipped.push_back("line " + std::to_string(number) + ": longer than 1 MiB");
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    UnitRecord r;
    std::string why;
    if (!ParseJsonLine(line, &r, &why)) {
      s.skipped.push_back("line " + std::to_string(number) + ": " + why);
      continue;
    }
    ++s.units;
    ++s.byResult[(r.resultName.empty() ? "?" : r.resultName) + "(" + std::to_string(r.resultCode) + ")"];
    ReportSummary::Port& port = s.byPort[r.port.empty() ? r.deviceName : r.port];
    (r.resultCode == 0 ? port.passed : port.failed)++;
    s.bytes += r.bytes;
    s.seconds += r.seconds;
    if (r.resultCode == 0 && r.seconds > 0) {
      double rate = r.megabytesPerSecond;
      if (!haveRate || rate < s.slowestUnitMBps) s.slowestUnitMBps = rate;
      if (!haveRate || rate > s.fastestUnitMBps) s.fastestUnitMBps = rate;
      haveRate = true;
    }
    for (const StepRecord& step : r.steps) {
      s.slowestSteps.push_back({step.seconds, step.title, r.port.empty() ? r.deviceName : r.port, r.start,
                                r.deviceNumber});
    }
    // Keep the list short while reading long reports.
    if (s.slowestSteps.size() > 4 * slowSteps + 64) {
      std::sort(s.slowestSteps.begin(), s.slowestSteps.end(),
                [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
      s.slowestSteps.resize(slowSteps);
    }
  }
  std::stable_sort(s.slowestSteps.begin(), s.slowestSteps.end(),
                   [](const auto& a, const auto& b) { return a.seconds > b.seconds; });
  if (s.slowestSteps.size() > slowSteps) s.slowestSteps.resize(slowSteps);
  return s;
}

std::string FormatReportSummary(const ReportSummary& s) {
  std::string out;
  char buf[512];
  auto add = [&](const char* fmt, auto... args) {
    std::snprintf(buf, sizeof buf, fmt, args...);
    out += buf;
  };
  uint64_t passed = 0;
  for (const auto& [port, p] : s.byPort) passed += p.passed;
  add("%llu units: %llu passed, %llu failed\n", static_cast<unsigned long long>(s.units),
      static_cast<unsigned long long>(passed), static_cast<unsigned long long>(s.units - passed));
  out += "By result:\n";
  for (const auto& [name, count] : s.byResult) add("  %-40s %llu\n", name.c_str(), static_cast<unsigned long long>(count));
  out += "By port:\n";
  for (const auto& [port, p] : s.byPort) {
    add("  %-16s %llu passed, %llu failed\n", port.c_str(), static_cast<unsigned long long>(p.passed),
        static_cast<unsigned long long>(p.failed));
  }
  out += "Throughput:\n";
  add("  %.1f MB in %.1f s of device runs: %.2f MB/s\n", static_cast<double>(s.bytes) / 1e6, s.seconds,
      s.seconds > 0 ? static_cast<double>(s.bytes) / 1e6 / s.seconds : 0.0);
  if (s.fastestUnitMBps > 0) add("  passed units from %.2f to %.2f MB/s\n", s.slowestUnitMBps, s.fastestUnitMBps);
  out += "Slowest steps:\n";
  for (const auto& step : s.slowestSteps) {
    std::string number = step.deviceNumber < 0 ? "Undefined" : std::to_string(step.deviceNumber);
    add("  %8.2f s  %-32s %s [Dev NO.%s] %s\n", step.seconds, step.title.c_str(), step.port.c_str(), number.c_str(),
        step.start.c_str());
  }
  return out;
}

std::string ReportSummaryJson(const ReportSummary& s) {
  json out = json::object();
  uint64_t passed = 0;
  for (const auto& [port, p] : s.byPort) passed += p.passed;
  out["units"] = s.units;
  out["passed"] = passed;
  out["failed"] = s.units - passed;
  json byResult = json::object();
  for (const auto& [name, count] : s.byResult) byResult[name] = count;
  out["by_result"] = byResult;
  json byPort = json::object();
  for (const auto& [port, p] : s.byPort) byPort[port] = {{"passed", p.passed}, {"failed", p.failed}};
  out["by_port"] = byPort;
  out["bytes"] = s.bytes;
  out["seconds"] = s.seconds;
  out["mb_per_s"] = s.seconds > 0 ? static_cast<double>(s.bytes) / 1e6 / s.seconds : 0.0;
  out["slowest_unit_mb_per_s"] = s.slowestUnitMBps;
  out["fastest_unit_mb_per_s"] = s.fastestUnitMBps;
  json steps = json::array();
  for (const auto& step : s.slowestSteps) {
    steps.push_back({{"seconds", step.seconds},
                     {"title", step.title},
                     {"port", step.port},
                     {"number", step.deviceNumber < 0 ? json("Undefined") : json(step.deviceNumber)},
                     {"start", step.start}});
  }
  out["slowest_steps"] = steps;
  out["skipped"] = s.skipped;
  return out.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace kiv
