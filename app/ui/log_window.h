// The "Log Window": a resizable, read-only view of the log. It is the LogView that
// the process's LogSink writes to.
//
// Thread rule: append() and clear() come from any thread (with the sink's lock
// held); they only queue text under the window's own lock and schedule one flush
// on the UI thread, which appends everything queued since the last event-loop
// turn in one piece. Everything else belongs to the UI thread.
#pragma once

#include <QDialog>
#include <mutex>
#include <string>

#include "app/log/log_sink.h"

class QPlainTextEdit;

namespace kiv::ui {

class LogWindow final : public QDialog, public LogView {
 public:
  explicit LogWindow(QWidget* parent = nullptr);

  void append(std::string_view text) override;
  void clear() override;

  // The text shown now (after the pending text has been flushed).
  QString shownText();
  QPlainTextEdit* view() const { return view_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* e) override;

 private:
  void schedule();  // with mu_ held
  void flush();

  QPlainTextEdit* view_;
  std::mutex mu_;
  std::string pending_;        // guarded by mu_
  bool clearPending_ = false;  // guarded by mu_
  bool scheduled_ = false;     // guarded by mu_
};

}  // namespace kiv::ui
