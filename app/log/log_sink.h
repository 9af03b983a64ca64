// The log: one process-wide stream of text, decimal numbers and separators, shown
// in a view that the front end binds and written to a log file ("DEFAULT.LOG").
//
// Thread rule: any thread may write. Pieces are collected per writing thread and
// handed to the view and the file one whole line at a time under the sink's lock,
// so lines of different threads never interleave. bind() and clear() are called
// on the front end's thread. A view's append() and clear() run with the sink's
// lock held, on whichever thread completed the line: a view that belongs to a UI
// thread hands the text over to that thread itself and must not write to the log.
// Unfinished lines are never lost: rebinding, unbinding and destroying the sink
// first write them out to the old view and file, in the order they were begun.
#pragma once

#include <concepts>
#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace kiv {

// Where the log is shown (the log window of the desktop UI, stdout in the CLI).
class LogView {
 public:
  virtual ~LogView() = default;
  // Appends text at the end of the view; line ends are "\n".
  virtual void append(std::string_view text) = 0;
  // Empties the view.
  virtual void clear() = 0;
};

class LogSink {
 public:
  enum Separator { kEndLine, kTab, kSpace };
  static constexpr std::string_view kEndLineText = " \n";
  static constexpr std::string_view kTabText = " \t";
  static constexpr std::string_view kSpaceText = " ";
  static constexpr const char* kDefaultFileName = "DEFAULT.LOG";

  LogSink() = default;
  ~LogSink();
  LogSink(const LogSink&) = delete;
  LogSink& operator=(const LogSink&) = delete;

  // The process-wide log, alive until the program ends.
  static LogSink& Instance();

  // Binds the view and opens fileName empty (an existing file is truncated; a
  // relative name is taken from the current directory). false, changing nothing,
  // when view is null. A file that cannot be opened leaves the view bound.
  // Unfinished lines of every thread go to the previous view and file first.
  // A file that cannot be opened is said on stderr, once for the same file and
  // reason, and named by fileProblem() until the next bind.
  bool bind(const std::string& fileName, LogView* view);
  std::string fileProblem();
  // Writes out the unfinished lines of every thread, unbinds the view and closes
  // the file; later text is dropped.
  void unbind();

  // Text written while no view is bound is dropped, from the view and the file.
  LogSink& text(std::string_view s);
  LogSink& separator(Separator sep);
  // Decimal digits, no padding; callers log only non-negative numbers.
  LogSink& number(uint64_t n);

  LogSink& operator<<(std::string_view s) { return text(s); }
  LogSink& operator<<(const char* s) { return s ? text(s) : *this; }
  LogSink& operator<<(const std::string& s) { return text(s); }
  LogSink& operator<<(Separator sep) { return separator(sep); }
  template <std::integral T>
    requires(!std::same_as<T, char> && !std::same_as<T, bool>)
  LogSink& operator<<(T n) {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) return text("-").number(0 - static_cast<uint64_t>(n));
    }
    return number(static_cast<uint64_t>(n));
  }

  // Writes out this thread's unfinished line, if any.
  void flush();
  // Empties the bound view; the file keeps everything.
  void clear();

 private:
  struct Pending {
    uint64_t order;    // when the line was begun, for writing out in order
    std::string text;
  };
  void appendPiece(std::string_view s);
  void emitLocked(std::string_view s);
  void flushAllLocked();

  std::mutex mu_;
  LogView* view_ = nullptr;  // guarded by mu_
  std::FILE* file_ = nullptr;  // guarded by mu_
  std::string fileProblem_;   // guarded by mu_
  std::string saidProblem_;   // guarded by mu_
  std::map<std::thread::id, Pending> pending_;  // unfinished lines, guarded by mu_
  uint64_t nextOrder_ = 0;  // guarded by mu_
};

}  // namespace kiv
