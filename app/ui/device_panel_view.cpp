#include "app/ui/device_panel_view.h"

#include <QApplication>
#include <QHeaderView>
#include <QPalette>
#include <QProgressBar>

namespace kiv::ui {

namespace {

QString TimeText(int seconds) {
  if (seconds < 0) return QString();
  return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}

// A colour between a and b (t of b), for tints that follow the palette.
QColor Mix(const QColor& a, const QColor& b, double t) {
  return QColor::fromRgbF(static_cast<float>(a.redF() * (1 - t) + b.redF() * t),
                          static_cast<float>(a.greenF() * (1 - t) + b.greenF() * t),
                          static_cast<float>(a.blueF() * (1 - t) + b.blueF() * t));
}

}  // namespace

DevicePanelView::DevicePanelView(QWidget* parent) : QTableWidget(parent) {
  setObjectName("devicePanel");
  setAccessibleName(tr("Devices"));
  setColumnCount(kColumns);
  setHorizontalHeaderLabels(
      {tr("No."), tr("Port"), tr("Step"), tr("Progress"), tr("MB/s"), tr("Left"), tr("Result"), tr("Transfer")});
  verticalHeader()->setVisible(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  // Rows can be walked with the keyboard, so a screen reader reads them.
  setSelectionMode(QAbstractItemView::SingleSelection);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setFocusPolicy(Qt::StrongFocus);
  setTabKeyNavigation(false);
  setWordWrap(false);
  // Columns fit their contents, measured once per redraw (see redraw()); the step
  // takes the rest of the width.
  QHeaderView* h = horizontalHeader();
  h->setSectionResizeMode(QHeaderView::Fixed);
  h->setSectionResizeMode(kStep, QHeaderView::Stretch);
  h->setMinimumSectionSize(40);
  // Compact rows: the text's height and a little air, so 25 units fit.
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 3);
  verticalHeader()->setMinimumSectionSize(fontMetrics().height() + 3);
}

QSize DevicePanelView::sizeHint() const {
  return {640, horizontalHeader()->height() + verticalHeader()->defaultSectionSize() * 4 + 2 * frameWidth()};
}

void DevicePanelView::redraw() {
  const auto& rows = panel_.rows();
  setRowCount(static_cast<int>(rows.size()));
  const QPalette pal = palette();
  const QColor base = pal.color(QPalette::Base), text = pal.color(QPalette::Text);
  const bool dark = base.lightnessF() < 0.5;
  // Pass green and fail red, tinted into the palette's base so its text stays readable.
  const QColor passTint = Mix(base, QColor(0x2e, 0x7d, 0x32), dark ? 0.45 : 0.25);
  const QColor failTint = Mix(base, QColor(0xc6, 0x28, 0x28), dark ? 0.5 : 0.3);
  const QColor greyText = pal.color(QPalette::Disabled, QPalette::Text);
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const front::DeviceRow& r = rows[static_cast<std::size_t>(i)];
    const bool ended = r.state == front::DeviceRow::State::kSucceeded || r.state == front::DeviceRow::State::kFailed;
    QBrush background;
    if (r.state == front::DeviceRow::State::kSucceeded) background = passTint;
    if (r.state == front::DeviceRow::State::kFailed) background = failTint;
    const QBrush foreground = r.removed() ? QBrush(greyText) : QBrush(text);
    auto set = [&](int column, const QString& shown, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
      QTableWidgetItem* item = this->item(i, column);
      if (!item) {
        item = new QTableWidgetItem;
        setItem(i, column, item);
      }
      item->setText(shown);
      item->setTextAlignment(align);
      item->setBackground(background);
      item->setForeground(foreground);
      item->setToolTip(shown);
      return item;
    };
    const QString port = QString::fromStdString(r.port) + (r.removed() ? tr(" (removed)") : QString());
    set(kNumber, QString::fromStdString(r.number), Qt::AlignCenter);
    set(kPort, port);
    set(kStep, QString::fromLocal8Bit(r.step.c_str()));
    auto* bar = qobject_cast<QProgressBar*>(cellWidget(i, kProgress));
    if (!bar) {
      bar = new QProgressBar;
      bar->setRange(0, 1000);
      bar->setTextVisible(true);
      bar->setFormat("%p%");
      bar->setMinimumWidth(90);
      bar->setMaximumHeight(verticalHeader()->defaultSectionSize());
      setCellWidget(i, kProgress, bar);
    }
    bar->setValue(r.permille());
    bar->setAccessibleName(tr("Progress of %1").arg(port));
    // The cell under the bar reads as the bar shows it, for a screen reader walking the rows.
    set(kProgress, QString())->setData(Qt::AccessibleTextRole, QString("%1%").arg(r.permille() / 10));
    const bool running = r.state == front::DeviceRow::State::kRunning;
    // No figure before the first bytes have moved; a slow rate keeps two decimals
    // rather than read as 0.0.
    set(kRate, r.mbPerSecond > 0 ? QString::number(r.mbPerSecond, 'f', r.mbPerSecond < 1 ? 2 : 1) : QString(),
        Qt::AlignRight | Qt::AlignVCenter);
    set(kLeft, running ? TimeText(r.secondsLeft) : QString(), Qt::AlignRight | Qt::AlignVCenter);
    QString resultShown = QString::fromStdString(r.resultText);
    if (r.removed() && !ended) resultShown = tr("Removed");
    QTableWidgetItem* result = set(kResult, resultShown);
    // The result's name and code: in the tooltip, and as the cell's description for a
    // screen reader (which reads no tooltips of cells).
    const QString code = ended ? QString("%1(%2)").arg(QString::fromStdString(r.resultName)).arg(r.result) : QString();
    if (ended) result->setToolTip(code);
    result->setData(Qt::AccessibleDescriptionRole, code);
    QFont f = font();
    f.setBold(ended);
    result->setFont(f);
    set(kTransfer, QString::fromLocal8Bit(r.transfer.c_str()));
  }
  // Once for all the cells changed above: a column sized to its contents by the header
  // itself measures every row again for each cell that changes, which for 25 units
  // held the window for a tenth of a second on every redraw.
  for (int c = 0; c < kColumns; ++c) {
    if (c != kStep) resizeColumnToContents(c);
  }
}

}  // namespace kiv::ui
