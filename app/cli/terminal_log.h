// The log of a kivpro-cli command: LogSink bound to the terminal (stdout) and to
// the log file (LogFilePath: DEFAULT.LOG in the current directory unless --log
// names one), started empty, for as long as the object lives.
#pragma once

#include <string>

#include "app/log/log_sink.h"

namespace kiv::cli {

class TerminalLog {
 public:
  TerminalLog();
  ~TerminalLog();
  TerminalLog(const TerminalLog&) = delete;
  TerminalLog& operator=(const TerminalLog&) = delete;

  // One log line: the text and the log's end-of-line separator.
  static void Line(const std::string& text);

 private:
  class StdoutView final : public LogView {
   public:
    void append(std::string_view text) override;
    void clear() override {}
  };
  StdoutView view_;
};

}  // namespace kiv::cli
