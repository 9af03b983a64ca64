/*
 * Binds the shared LogSink to stdout for the object's lifetime and unbinds it when the object is
 * destroyed.
 */
#include "app/cli/terminal_log.h"

#include <cstdio>

#include "app/cli/cli.h"

namespace kiv::cli {

void TerminalLog::StdoutView::append(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed on each append so the terminal keeps pace with the log.
  std::fflush(stdout);
}

TerminalLog::TerminalLog() { LogSink::Instance().bind(LogFilePath(), &view_); }

TerminalLog::~TerminalLog() { LogSink::Instance().unbind(); }

void TerminalLog::Line(const std::string& text) { LogSink::Instance() << text << LogSink::kEndLine; }

}  // namespace kiv::cli
