// The device panel under the overall progress bar: one row per unit with its
// number, port, the step in progress, its own progress bar, MB/s, time left, its
// result in words and the last transfer of the Advanced page; the whole row is
// coloured by its result, from the palette so a dark theme stays readable, and a
// unit that left is greyed. Rows are compact, so a line of 25 units is read
// without scrolling at the window's default size. It draws front::DevicePanel.
//
// Thread rule: UI thread only.
#pragma once

#include <QTableWidget>

#include "app/front/device_panel.h"

namespace kiv::ui {

class DevicePanelView final : public QTableWidget {
 public:
  enum Column { kNumber, kPort, kStep, kProgress, kRate, kLeft, kResult, kTransfer, kColumns };

  explicit DevicePanelView(QWidget* parent = nullptr);
  front::DevicePanel& panel() { return panel_; }
  // Redraws the rows from the panel.
  void redraw();
  QSize sizeHint() const override;

 private:
  front::DevicePanel panel_;
};

}  // namespace kiv::ui
