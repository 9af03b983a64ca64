#include "app/ui/device_panel_view.h"

#include <QHeaderView>
#include <QProgressBar>

namespace kiv::ui {

namespace {
enum Column { kNumber, kPort, kStep, kProgress, kRate, kLeft, kResult, kColumns };

QString TimeText(int seconds) {
  if (seconds < 0) return QString();
  return QString("%1:%2").arg(seconds / 60).arg(seconds % 60, 2, 10, QChar('0'));
}
}  // namespace

DevicePanelView::DevicePanelView(QWidget* parent) : QTableWidget(parent) {
  setObjectName("devicePanel");
  setColumnCount(kColumns);
  setHorizontalHeaderLabels({"No.", "Port", "Step", "Progress", "MB/s", "Left", "Result"});
  verticalHeader()->setVisible(false);
  setEditTriggers(QAbstractItemView::NoEditTriggers);
  setSelectionMode(QAbstractItemView::NoSelection);
  setFocusPolicy(Qt::NoFocus);
  setAlternatingRowColors(true);
  setWordWrap(false);
  QHeaderView* h = horizontalHeader();
  h->setSectionResizeMode(QHeaderView::ResizeToContents);
  h->setSectionResizeMode(kStep, QHeaderView::Stretch);
  h->setMinimumSectionSize(48);
  verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 8);
}

QSize DevicePanelView::sizeHint() const {
  return {640, horizontalHeader()->height() + verticalHeader()->defaultSectionSize() * 4 + 2 * frameWidth()};
}

void DevicePanelView::redraw() {
  const auto& rows = panel_.rows();
  setRowCount(static_cast<int>(rows.size()));
  for (int i = 0; i < static_cast<int>(rows.size()); ++i) {
    const front::DeviceRow& r = rows[static_cast<std::size_t>(i)];
    auto set = [&](int column, const QString& text, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter) {
      QTableWidgetItem* item = this->item(i, column);
      if (!item) {
        item = new QTableWidgetItem;
        setItem(i, column, item);
      }
      item->setText(text);
      item->setTextAlignment(align);
      item->setToolTip(column == kStep ? text : QString());
      return item;
    };
    set(kNumber, QString::fromStdString(r.number), Qt::AlignCenter);
    set(kPort, QString::fromStdString(r.port));
    set(kStep, QString::fromLocal8Bit(r.step.c_str()));
    auto* bar = qobject_cast<QProgressBar*>(cellWidget(i, kProgress));
    if (!bar) {
      bar = new QProgressBar;
      bar->setRange(0, 1000);
      bar->setTextVisible(true);
      bar->setFormat("%p%");
      bar->setMinimumWidth(110);
      setCellWidget(i, kProgress, bar);
    }
    bar->setValue(r.permille());
    const bool running = r.state == front::DeviceRow::State::kRunning;
    // No figure before the first bytes have moved; a slow rate keeps two decimals
    // rather than read as 0.0.
    set(kRate, r.mbPerSecond > 0 ? QString::number(r.mbPerSecond, 'f', r.mbPerSecond < 1 ? 2 : 1) : QString(),
        Qt::AlignRight | Qt::AlignVCenter);
    set(kLeft, running ? TimeText(r.secondsLeft) : QString(), Qt::AlignRight | Qt::AlignVCenter);
    QTableWidgetItem* result = set(kResult, QString::fromStdString(r.resultName));
    QFont f = font();
    f.setBold(r.state == front::DeviceRow::State::kSucceeded || r.state == front::DeviceRow::State::kFailed);
    result->setFont(f);
    if (r.state == front::DeviceRow::State::kSucceeded) {
      result->setBackground(QColor(0xc8, 0xe6, 0xc9));
      result->setForeground(QColor(0x1b, 0x5e, 0x20));
    } else if (r.state == front::DeviceRow::State::kFailed) {
      result->setBackground(QColor(0xff, 0xcd, 0xd2));
      result->setForeground(QColor(0xb7, 0x1c, 0x1c));
    } else {
      result->setBackground(QBrush());
      result->setForeground(QBrush());
    }
  }
}

}  // namespace kiv::ui
