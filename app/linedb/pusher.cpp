#include "app/linedb/pusher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "app/report/run_report.h"
#include "common/file_digest.h"
#include "common/pc_file.h"
#include "common/platform/file_io.h"

namespace kiv::linedb {

namespace {

constexpr std::size_t kChunk = 4u << 20;      // read at a time
constexpr std::size_t kLongestLine = 4u << 20;  // a longer "line" is not a record

constexpr const char* kInsert =
    "INSERT INTO unit_run (id, station, port, unit_name, unit_number, mode, read_verify, fast_verify, "
    "started_at, ended_at, seconds, bytes_sent, bytes_received, result_code, result_name, firmware_path, "
    "firmware_size, firmware_sha256, isp_core_path, isp_core_sha256, settings_path, settings_sha256, "
    "kivpro_version, library_version, images, steps) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, "
    "$12, $13, $14, $15, $16, $17, $18, $19, $20, $21, $22, $23, $24, $25, $26) "
    "ON CONFLICT (id) DO NOTHING RETURNING 1";

// "2026-12-13T03:22:22.123Z" and the like: what the records write.
bool IsoMoment(const std::string& t) {
  if (t.size() < 20 || t.size() > 40 || t.back() != 'Z') return false;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u, 11u, 12u, 14u, 15u, 17u, 18u}) {
    if (t[i] < '0' || t[i] > '9') return false;
  }
  return t[4] == '-' && t[7] == '-' && t[10] == 'T' && t[13] == ':' && t[16] == ':';
}

// The statement's parameters for one record, as texts kept alive by the object.
struct Row {
  std::vector<std::string> text;
  std::vector<bool> null;
  void add(std::string v, bool isNull = false) {
    text.push_back(std::move(v));
    null.push_back(isNull);
  }
  std::vector<const char*> params() const {
    std::vector<const char*> p;
    for (std::size_t i = 0; i < text.size(); ++i) p.push_back(null[i] ? nullptr : text[i].c_str());
    return p;
  }
};

bool RowOf(const std::string& line, Row* row, std::string* why) {
  UnitRecord r;
  if (!ParseJsonLine(line, &r, why)) return false;
  if (!IsoMoment(r.start) || !IsoMoment(r.end)) {
    *why = "start or end is not a UTC time";
    return false;
  }
  nlohmann::json steps = nlohmann::json::array();
  for (const StepRecord& s : r.steps) {
    steps.push_back({{"title", s.title}, {"seconds", s.seconds}, {"success", s.success}});
  }
  nlohmann::json images = nlohmann::json::object();
  for (const auto& [name, digest] : r.imageSha256) images[name] = digest;
  const auto dump = [](const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); };
  const bool fw = !r.firmwarePath.empty();
  row->add(r.id.empty() ? "sha256:" + Sha256OfText(line) : r.id);
  row->add(r.host);
  row->add(r.port);
  row->add(r.deviceName);
  row->add(std::to_string(r.deviceNumber), r.deviceNumber < 0);
  row->add(std::to_string(r.mode));
  row->add(r.readVerify ? "t" : "f");
  row->add(r.fastVerify ? "t" : "f");
  row->add(r.start);
  row->add(r.end);
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.3f", r.seconds);
  row->add(seconds);
  row->add(std::to_string(r.bytesSent));
  row->add(std::to_string(r.bytesReceived));
  row->add(std::to_string(r.resultCode));
  row->add(r.resultName);
  row->add(r.firmwarePath, !fw);
  row->add(std::to_string(r.firmwareSize), !fw);
  row->add(r.firmwareSha256, !fw);
  row->add(r.ispCorePath, r.ispCorePath.empty());
  row->add(r.ispCoreSha256, r.ispCorePath.empty());
  row->add(r.settingsPath, r.settingsPath.empty());
  row->add(r.settingsSha256, r.settingsPath.empty());
  row->add(r.kivproVersion, r.kivproVersion.empty());
  row->add(r.libraryVersion, r.libraryVersion.empty());
  row->add(dump(images));
  row->add(dump(steps));
  return true;
}

}  // namespace

ReportPusher::ReportPusher(std::string reportPath, std::string conninfo)
    : report_(std::move(reportPath)), conninfo_(std::move(conninfo)) {}

void ReportPusher::cancel() {
  cancelled_ = true;
  db_.cancel();
}

ReportPusher::Progress ReportPusher::readProgress() const {
  Progress p;
  if (FILE* f = std::fopen(statePath().c_str(), "r")) {
    unsigned long long offset = 0, line = 0, inode = 0;
    if (std::fscanf(f, "offset %llu line %llu inode %llu", &offset, &line, &inode) == 3) {
      p.offset = offset, p.line = line, p.inode = inode;
    }
    std::fclose(f);
  }
  return p;
}

bool ReportPusher::writeProgress(const Progress& p) const {
  char text[128];
  const int n = std::snprintf(text, sizeof text, "offset %llu line %llu inode %llu\n",
                              static_cast<unsigned long long>(p.offset), static_cast<unsigned long long>(p.line),
                              static_cast<unsigned long long>(p.inode));
  ReplacementFile out(statePath());
  if (out.fd() < 0) return false;
  for (int done = 0; done < n;) {
    const ssize_t w = ::write(out.fd(), text + done, static_cast<std::size_t>(n - done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<int>(w);
  }
  return out.commit();
}

bool ReportPusher::sendBatch(const std::vector<std::pair<uint64_t, std::string>>& lines, PushOutcome* out) {
  std::vector<Row> rows;
  std::vector<uint64_t> numbers;
  for (const auto& [number, line] : lines) {
    Row row;
    std::string why;
    if (RowOf(line, &row, &why)) {
      rows.push_back(std::move(row));
      numbers.push_back(number);
    } else {
      ++out->leftOut;
      out->problems.push_back(report_ + ":" + std::to_string(number) + ": " + why);
    }
  }
  if (rows.empty()) return true;
  std::size_t inserted = 0;
  bool refused = false;
  bool ok = db_.execScript("BEGIN");
  for (std::size_t i = 0; ok && i < rows.size() && !cancelled_; ++i) {
    PgRows result;
    ok = db_.exec(kInsert, rows[i].params(), &result);
    inserted += ok ? static_cast<std::size_t>(result.rows()) : 0;
    refused = !ok && db_.dataError();
  }
  if (cancelled_ && ok) {
    db_.execScript("ROLLBACK");
    return false;
  }
  if (ok && db_.execScript("COMMIT")) {
    out->sent += rows.size();
    out->inserted += inserted;
    return true;
  }
  if (!refused) return false;
  // A row the database refuses: each row on its own, so only that row is left out.
  db_.execScript("ROLLBACK");
  for (std::size_t i = 0; i < rows.size() && !cancelled_; ++i) {
    PgRows result;
    if (db_.exec(kInsert, rows[i].params(), &result)) {
      ++out->sent;
      out->inserted += static_cast<std::size_t>(result.rows());
    } else if (db_.dataError()) {
      ++out->leftOut;
      out->problems.push_back(report_ + ":" + std::to_string(numbers[i]) + ": refused by the database: " + db_.error());
    } else {
      return false;
    }
  }
  return !cancelled_;
}

PushOutcome ReportPusher::pushAvailable() {
  PushOutcome out;
  cancelled_ = false;
  const int fd = platform::OpenFile(report_, platform::FileAccess::read_noblock);
  if (fd < 0) {
    if (errno == ENOENT) out.atEnd = true;  // nothing written yet
    else out.error = "cannot read " + report_ + ": " + std::strerror(errno);
    return out;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    out.error = report_ + " is not a regular file";
    return out;
  }
  Progress p = readProgress();
  if (p.inode != static_cast<uint64_t>(st.st_ino) || p.offset > static_cast<uint64_t>(st.st_size)) {
    p = Progress{};  // a new or shortened report: from its start
    p.inode = static_cast<uint64_t>(st.st_ino);
  }
  if (p.offset == static_cast<uint64_t>(st.st_size)) {
    ::close(fd);
    out.atEnd = true;
    return out;
  }
  if (!db_.isOpen() && !db_.open(conninfo_)) {
    ::close(fd);
    out.error = db_.error();
    return out;
  }
  std::string pending;           // read, not yet a complete line
  uint64_t readTo = p.offset;    // file offset after pending
  bool skipping = false;         // inside a line too long to be a record
  std::vector<std::pair<uint64_t, std::string>> batch;
  Progress next = p;             // where the batch ends
  std::vector<char> buf(kChunk);
  const auto flush = [&]() -> bool {
    if (!sendBatch(batch, &out)) {
      out.error = cancelled_ ? "stopped" : db_.error();
      db_.close();  // connected afresh next time
      return false;
    }
    batch.clear();
    if (!writeProgress(next)) {
      out.error = "cannot write " + statePath();
      return false;
    }
    p = next;
    return true;
  };
  for (;;) {
    const long n = platform::ReadAt(fd, buf.data(), buf.size(), readTo);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    readTo += static_cast<uint64_t>(n);
    pending.append(buf.data(), static_cast<std::size_t>(n));
    std::size_t at = 0;
    for (std::size_t nl; (nl = pending.find('\n', at)) != std::string::npos; at = nl + 1) {
      ++next.line;
      next.offset += nl + 1 - at;
      if (skipping) {
        skipping = false;
      } else if (nl > at) {
        batch.emplace_back(next.line, pending.substr(at, nl - at));
      }
      if (batch.size() >= kBatch && !flush()) {
        ::close(fd);
        return out;
      }
    }
    pending.erase(0, at);
    if (pending.size() > kLongestLine) {
      // Not a record: counted once, passed over up to its end.
      if (!skipping) {
        ++out.leftOut;
        out.problems.push_back(report_ + ":" + std::to_string(next.line + 1) + ": a line of over 4 MiB");
      }
      skipping = true;
      next.offset += pending.size();
      pending.clear();
    }
    if (cancelled_) break;
  }
  ::close(fd);
  if (!batch.empty() && !flush()) return out;
  if (next.offset != p.offset && !cancelled_) {
    // Only left-out lines since the last batch: their end is reached all the same.
    if (!writeProgress(next)) {
      out.error = "cannot write " + statePath();
      return out;
    }
    p = next;
  }
  out.atEnd = !cancelled_ && pending.empty() && !skipping;
  if (cancelled_ && out.error.empty()) out.error = "stopped";
  return out;
}

// ---- BackgroundPusher ----

BackgroundPusher::BackgroundPusher(std::string reportPath, std::string conninfo,
                                   std::function<void(const std::string&)> say)
    : pusher_(std::move(reportPath), std::move(conninfo)), say_(std::move(say)) {
  thread_ = std::thread([this] { run(); });
}

BackgroundPusher::~BackgroundPusher() { stop(std::chrono::seconds(5)); }

void BackgroundPusher::notify() {
  std::lock_guard<std::mutex> lock(mu_);
  wanted_ = true;
  cv_.notify_all();
}

BackgroundPusher::Status BackgroundPusher::status() const {
  std::lock_guard<std::mutex> lock(mu_);
  return status_;
}

void BackgroundPusher::stop(std::chrono::milliseconds grace) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    wanted_ = true;
    deadline_ = std::chrono::steady_clock::now() + grace;
    cv_.notify_all();
  }
  // The last push gets its grace; a database that does not answer by then is left.
  std::unique_lock<std::mutex> lock(mu_);
  if (!cv_.wait_until(lock, deadline_, [&] { return !thread_.joinable() || stopping_ == false; })) {
    lock.unlock();
    pusher_.cancel();
    lock.lock();
  }
  lock.unlock();
  if (thread_.joinable()) thread_.join();
}

void BackgroundPusher::run() {
  std::chrono::milliseconds retry = kFirstRetry;
  bool failing = false;
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!stopping_) {
      // Pushes when a record came, and now and then all the same (a backlog from
      // before the start, a record whose notice came during a push).
      const auto wait = failing ? retry : std::chrono::milliseconds(1000);
      cv_.wait_for(lock, wait, [&] { return stopping_ || (wanted_ && !failing); });
    }
    const bool last = stopping_;
    wanted_ = false;
    lock.unlock();
    PushOutcome out = pusher_.pushAvailable();
    for (const std::string& p : out.problems) say_("line database: left out " + p);
    lock.lock();
    status_.sent += out.sent;
    if (!out.error.empty()) {
      status_.reachable = false;
      status_.error = out.error;
      if (!failing && !last) {
        say_("line database: " + out.error + "; the records stay in the report and are pushed when it is back");
      }
      failing = true;
      retry = std::min(kLastRetry, retry * 2);
    } else {
      if (failing) say_("line database reached again; records pushed");
      failing = false;
      retry = kFirstRetry;
      status_.reachable = true;
      status_.error.clear();
      if (!out.atEnd) wanted_ = true;  // more than one pass's worth
    }
    if (last) {
      stopping_ = false;  // tells stop() the last push is over
      cv_.notify_all();
      return;
    }
  }
}

}  // namespace kiv::linedb
