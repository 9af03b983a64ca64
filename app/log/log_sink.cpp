#include "app/log/log_sink.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

namespace kiv {

LogSink::~LogSink() { unbind(); }

LogSink& LogSink::Instance() {
  static LogSink sink;
  return sink;
}

bool LogSink::bind(const std::string& fileName, LogView* view) {
  if (!view) return false;
  std::lock_guard<std::mutex> lock(mu_);
  flushAllLocked();
  view_ = view;
  if (file_) std::fclose(file_);
  // Binary mode: the file's line ends are written as CR LF below on every host.
  file_ = std::fopen(fileName.c_str(), "wb");
  fileProblem_.clear();
  if (!file_) {
    const int error = errno;
    std::error_code ec;
    std::filesystem::path where = std::filesystem::absolute(fileName, ec);
    if (ec) where = fileName;
    fileProblem_ = where.string() + " cannot be written (" + std::strerror(error) +
                   "); the log is not kept in a file";
    // Said once: a front end binds its views more than once on one file.
    if (saidProblem_ != fileProblem_) std::fprintf(stderr, "%s\n", fileProblem_.c_str());
    saidProblem_ = fileProblem_;
  }
  return true;
}

std::string LogSink::fileProblem() {
  std::lock_guard<std::mutex> lock(mu_);
  return fileProblem_;
}

void LogSink::unbind() {
  std::lock_guard<std::mutex> lock(mu_);
  flushAllLocked();
  view_ = nullptr;
  if (file_) std::fclose(file_);
  file_ = nullptr;
}

void LogSink::flushAllLocked() {
  std::vector<Pending*> lines;
  for (auto& [id, p] : pending_) lines.push_back(&p);
  std::sort(lines.begin(), lines.end(), [](const Pending* a, const Pending* b) { return a->order < b->order; });
  if (view_) {
    for (const Pending* p : lines) emitLocked(p->text);
  }
  pending_.clear();
}

LogSink& LogSink::text(std::string_view s) {
  if (!s.empty()) appendPiece(s);
  return *this;
}

LogSink& LogSink::separator(Separator sep) {
  switch (sep) {
    case kEndLine: return text(kEndLineText);
    case kTab: return text(kTabText);
    case kSpace: return text(kSpaceText);
  }
  return *this;
}

LogSink& LogSink::number(uint64_t n) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, n);
  return text(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
}

void LogSink::appendPiece(std::string_view s) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!view_) return;
  std::size_t lastEnd = s.rfind('\n');
  auto it = pending_.find(std::this_thread::get_id());
  if (lastEnd == std::string_view::npos) {
    if (it == pending_.end()) {
      pending_.emplace(std::this_thread::get_id(), Pending{nextOrder_++, std::string(s)});
    } else {
      it->second.text.append(s);
    }
    return;
  }
  // Whole lines go out now; the rest waits for its line end.
  std::string_view lines = s.substr(0, lastEnd + 1);
  std::string_view rest = s.substr(lastEnd + 1);
  if (it != pending_.end()) {
    std::string joined = std::move(it->second.text);
    joined.append(lines);
    emitLocked(joined);
    if (rest.empty()) {
      pending_.erase(it);
    } else {
      it->second = Pending{nextOrder_++, std::string(rest)};
    }
  } else {
    emitLocked(lines);
    if (!rest.empty()) pending_.emplace(std::this_thread::get_id(), Pending{nextOrder_++, std::string(rest)});
  }
}

void LogSink::emitLocked(std::string_view s) {
  view_->append(s);
  if (!file_) return;
  std::size_t from = 0;
  while (from < s.size()) {
    std::size_t nl = s.find('\n', from);
    if (nl == std::string_view::npos) {
      std::fwrite(s.data() + from, 1, s.size() - from, file_);
      break;
    }
    std::fwrite(s.data() + from, 1, nl - from, file_);
    std::fwrite("\r\n", 1, 2, file_);
    from = nl + 1;
  }
  // Whole lines reach the disk at once, so the file holds every finished line.
  std::fflush(file_);
}

void LogSink::flush() {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = pending_.find(std::this_thread::get_id());
  if (it == pending_.end()) return;
  if (view_) emitLocked(it->second.text);
  pending_.erase(it);
}

void LogSink::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  if (view_) view_->clear();
}

}  // namespace kiv
