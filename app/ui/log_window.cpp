/*
 * Shows log text in a non-modal window, with a column that gives each line the time it arrived
 * and, when the line names one, its port. Any thread may call append() and clear(). They only add
 * to pending_ under mu_ and post at most one flush event, and flush() then moves the text into the
 * view on the UI thread in time-limited slices. LogTextView keeps one stamp per completed line,
 * numbered as the document's blocks are, and LogStampColumn paints those stamps beside the visible
 * lines.
 */
#include "app/ui/log_window.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMenu>
#include <QPaintEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTime>
#include <QVBoxLayout>

#include "app/front/log_lines.h"

namespace kiv::ui {

// A strip inside the view's left margin. It does no painting of its own and hands each paint event
// to the view.
class LogStampColumn final : public QWidget {
 public:
  explicit LogStampColumn(LogTextView* view) : QWidget(view), view_(view) { setObjectName("logStampColumn"); }
  QSize sizeHint() const override { return {view_->columnWidth(), 0}; }

 protected:
  void paintEvent(QPaintEvent* event) override { view_->paintColumn(event); }

 private:
  LogTextView* view_;
};

LogTextView::LogTextView(QWidget* parent) : QPlainTextEdit(parent), column_(new LogStampColumn(this)) {
  // The margin leaves room for the stamp column, which resizeEvent places there.
  setViewportMargins(columnWidth(), 0, 0, 0);
  connect(this, &QPlainTextEdit::updateRequest, this, [this](const QRect& rect, int dy) {
    // On scrolling the column moves with the text; otherwise only the changed strip is repainted.
    if (dy != 0) {
      column_->scroll(0, dy);
    } else {
      column_->update(0, rect.y(), column_->width(), rect.height());
    }
  });
}

int LogTextView::columnWidth() const {
  // Wide enough for a sample stamp, plus a margin of one average character on each side.
  return fontMetrics().horizontalAdvance(QStringLiteral("00:00:00  Undefined")) + 2 * fontMetrics().averageCharWidth();
}

void LogTextView::resizeEvent(QResizeEvent* event) {
  QPlainTextEdit::resizeEvent(event);
  const QRect r = contentsRect();
  column_->setGeometry(QRect(r.left(), r.top(), columnWidth(), r.height()));
}

void LogTextView::stampNewLines() {
  // Every block but the last is a line ended by its line end.
  const int complete = document()->blockCount() - 1;
  // Already stamped, or no new completed line yet.
  if (static_cast<int>(stamps_.size()) >= complete) return;
  // Every line stamped in one call gets the same time.
  const QString now = QTime::currentTime().toString(QStringLiteral("hh:mm:ss"));
  for (QTextBlock b = document()->findBlockByNumber(static_cast<int>(stamps_.size()));
       b.isValid() && b.blockNumber() < complete; b = b.next()) {
    const QString port = QString::fromStdString(front::LogLinePort(b.text().toLocal8Bit().toStdString()));
    stamps_.push_back(port.isEmpty() ? now : now + QStringLiteral("  ") + port);
  }
}

void LogTextView::clearStamps() {
  stamps_.clear();
  column_->update();
}

// Lines without a stamp, such as the unfinished last one, get an empty string.
QString LogTextView::stampOf(int line) const {
  return line >= 0 && line < static_cast<int>(stamps_.size()) ? stamps_[static_cast<std::size_t>(line)] : QString();
}

void LogTextView::paintColumn(QPaintEvent* event) {
  QPainter painter(column_);
  painter.fillRect(event->rect(), palette().color(QPalette::AlternateBase));
  painter.setPen(palette().color(QPalette::PlaceholderText));
  const int margin = fontMetrics().averageCharWidth();
  // Walks from the first visible block, skipping blocks above the damaged area and stopping at the
  // first one below it.
  for (QTextBlock b = firstVisibleBlock(); b.isValid(); b = b.next()) {
    const QRectF r = blockBoundingGeometry(b).translated(contentOffset());
    if (r.top() > event->rect().bottom()) break;
    if (r.bottom() < event->rect().top()) continue;
    painter.drawText(QRectF(margin, r.top(), column_->width() - margin, fontMetrics().height()),
                     Qt::AlignLeft | Qt::AlignVCenter, stampOf(b.blockNumber()));
  }
}

LogWindow::LogWindow(QWidget* parent) : QDialog(parent), view_(new LogTextView(this)) {
  setObjectName("logWindow");
  setWindowTitle(tr("Log Window"));
  setModal(false);
  setSizeGripEnabled(true);
  setMinimumSize(200, 200);
  resize(560, 420);
  view_->setObjectName("logView");
  view_->setAccessibleName(tr("Log"));
  view_->setReadOnly(true);
  view_->setLineWrapMode(QPlainTextEdit::NoWrap);
  view_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  view_->setUndoRedoEnabled(false);
  view_->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(view_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QMenu menu(this);
    QAction* clearLog = menu.addAction(tr("Clear Log"));
    clearLog->setObjectName("clearLogAction");
    // Clears through the log sink rather than the view.
    if (menu.exec(view_->mapToGlobal(at)) == clearLog) LogSink::Instance().clear();
  });
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(8, 8, 8, 8);
  layout->addWidget(view_);
}

namespace {
// Registered once, so flush events can be told from every other event in event().
const QEvent::Type kFlushEvent = static_cast<QEvent::Type>(QEvent::registerEventType());
}

void LogWindow::schedule() {
  // Called with mu_ held, from append, from clear and from inside flush. As a result scheduled_ is
  // only read or written under the lock, and at most one flush event is queued.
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
      // For example, with 40 KB pending, the cut falls just after the last line end at or before
      // byte 16384. With no line end in that range, exactly 16384 bytes are taken.
      std::size_t take = pending_.size();
      if (take > kPiece) {
        const std::size_t cut = pending_.rfind('\n', kPiece);
        take = cut == std::string::npos ? kPiece : cut + 1;
      }
      text = pending_.substr(0, take);
      pending_.erase(0, take);
      more = !pending_.empty();
      // The turn ends when nothing is left or 20 ms have passed. If text remains, a new event is
      // queued for it.
      if (!more || turn.elapsed() >= kTurnBudgetMs) {
        scheduled_ = false;
        if (more) schedule();
        more = false;
      }
    }
    // A pending clear empties the view before the text that came after it is inserted.
    if (clearFirst) {
      view_->clear();
      view_->clearStamps();
    }
    if (!text.empty()) {
      QTextCursor cursor(view_->document());
      cursor.movePosition(QTextCursor::End);
      cursor.insertText(QString::fromLocal8Bit(text.data(), static_cast<qsizetype>(text.size())));
      inserted = true;
    }
    if (!more) break;
  }
  if (inserted) {
    // Stamping and scrolling happen once per flush, not once per piece.
    view_->stampNewLines();
    view_->moveCursor(QTextCursor::End);
    view_->ensureCursorVisible();
  }
}

QString LogWindow::shownText() {
  // Flushes again until nothing is pending, overriding the per-turn budget, so the returned text
  // includes everything appended before the call.
  for (;;) {
    flush();
    std::lock_guard<std::mutex> lock(mu_);
    if (pending_.empty() && !clearPending_) break;
  }
  return view_->toPlainText();
}

void LogWindow::keyPressEvent(QKeyEvent* event) {
  // F2 clears the log, as the context menu's Clear Log does.
  if (event->key() == Qt::Key_F2) {
    LogSink::Instance().clear();
    return;
  }
  QDialog::keyPressEvent(event);  // Escape hides, as closing does
}

}  // namespace kiv::ui
