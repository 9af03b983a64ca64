// The device panel under the overall progress bar: one row per attached device
// with its number, port, current step, its own progress bar, MB/s, time left and
// its result in green or red. It draws front::DevicePanel.
//
// Thread rule: UI thread only.
#pragma once

#include <QTableWidget>

#include "app/front/device_panel.h"

namespace kiv::ui {

class DevicePanelView final : public QTableWidget {
 public:
  explicit DevicePanelView(QWidget* parent = nullptr);
  front::DevicePanel& panel() { return panel_; }
  // Redraws the rows from the panel.
  void redraw();
  QSize sizeHint() const override;

 private:
  front::DevicePanel panel_;
};

}  // namespace kiv::ui
