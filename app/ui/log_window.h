// The "Log Window": a resizable, read-only view of the log. It is the LogView that
// the process's LogSink writes to.
//
// Thread rule: append() and clear() come from any thread (with the sink's lock
// held); they only queue text under the window's own lock and schedule one flush
// on the UI thread, which appends everything queued since the last event-loop
// turn in one piece. Everything else belongs to the UI thread.
#pragma once

#include <QCoreApplication>
#include <QDialog>
#include <QPlainTextEdit>
#include <mutex>
#include <string>
#include <vector>

#include "app/log/log_sink.h"

namespace kiv::ui {

// The view of the log: the lines as written, with a column beside them giving the
// time each line arrived and the device ("port") it names. The column is the
// view's own: the text, and the file, stay as the log wrote them.
class LogTextView final : public QPlainTextEdit {
 public:
  explicit LogTextView(QWidget* parent = nullptr);
  // Stamps the lines completed since the last call with the time now.
  void stampNewLines();
  void clearStamps();
  // The column's text for a line (block) of the view: "hh:mm:ss  NO.n".
  QString stampOf(int line) const;
  QWidget* stampColumn() const { return column_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  friend class LogStampColumn;
  void paintColumn(QPaintEvent* event);
  int columnWidth() const;

  QWidget* column_;
  std::vector<QString> stamps_;  // one per completed line
};

class LogWindow final : public QDialog, public LogView {
  Q_DECLARE_TR_FUNCTIONS(LogWindow)

 public:
  explicit LogWindow(QWidget* parent = nullptr);

  void append(std::string_view text) override;
  void clear() override;

  // The text shown now (after the pending text has been flushed).
  QString shownText();
  LogTextView* view() const { return view_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool event(QEvent* e) override;

 private:
  void schedule();  // with mu_ held
  void flush();

  LogTextView* view_;
  std::mutex mu_;
  std::string pending_;        // guarded by mu_
  bool clearPending_ = false;  // guarded by mu_
  bool scheduled_ = false;     // guarded by mu_
};

}  // namespace kiv::ui
