#include "app/ui/log_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QVBoxLayout>

namespace kiv::ui {

LogWindow::LogWindow(QWidget* parent) : QDialog(parent), view_(new QPlainTextEdit(this)) {
  setObjectName("logWindow");
  setWindowTitle("Log Window");
  setModal(false);
  setSizeGripEnabled(true);
  setMinimumSize(200, 200);
  resize(560, 420);
  view_->setObjectName("logView");
  view_->setReadOnly(true);
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_->setUndoRedoEnabled(false);
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    QAction* clearLog = menu.addAction("Clear Log");
    clearLog->setObjectName("clearLogAction");
    if (menu.exec(view_->mapToGlobal(at)) == clearLog) LogSink::Instance().clear();
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addWidget(view_);
}

namespace {
const QEvent::Type kFlushEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

void LogWindow::schedule() {
  if (scheduled_) return;
  scheduled_ = true;
  QCoreApplication::postEvent(this, new QEvent(kFlushEvent));
}

bool LogWindow::event(QEvent* e) {
  if (e->type() != kFlushEvent) return QDialog::event(e);
  flush();
  return true;
}

void LogWindow::append(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.append(text);
  schedule();
}

void LogWindow::clear() {
  std::lock_guard<std::mutex> lock(mu_);
  pending_.clear();
  clearPending_ = true;
  schedule();
}

void LogWindow::flush() {
  // Text is inserted in pieces cut at line ends for at most a few milliseconds per
  // event-loop turn, so that a flood of lines from many devices never holds the UI
  // thread for long; what is left follows on the next turns.
  constexpr std::size_t kPiece = 16 * 1024;
  constexpr qint64 kTurnBudgetMs = 20;
  QElapsedTimer turn;
  turn.start();
  bool inserted = false;
  for (;;) {
    std::string text;
    bool clearFirst;
    bool more;
    {
      std::lock_guard<std::mutex> lock(mu_);
      clearFirst = clearPending_;
      clearPending_ = false;
      std::size_t take = pending_.size();
      if (take > kPiece) {
        const std::size_t cut = pending_.rfind('\n', kPiece);
        take = cut == std::string::npos ? kPiece : cut + 1;
      }
      text = pending_.substr(0, take);
      pending_.erase(0, take);
      more = !pending_.empty();
      if (!more || turn.elapsed() >= kTurnBudgetMs) {
        scheduled_ = false;
        if (more) schedule();
        more = false;
      }
    }
    if (clearFirst) view_->clear();
    if (!text.empty()) {
      QTextCursor cursor(view_->document());
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
      inserted = true;
    }
    if (!more) break;
  }
  if (inserted) {
    view_->moveCursor(QTextCursor::End);
    view_->ensureCursorVisible();
  }
}

QString LogWindow::shownText() {
  for (;;) {
    flush();
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty() && !clearPending_) break;
  }
  return view_->toPlainText();
}

void LogWindow::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_F2) {
    LogSink::Instance().clear();
    return;
  }
  QDialog::keyPressEvent(event);  // Escape hides, as closing does
}

}  // namespace kiv::ui
