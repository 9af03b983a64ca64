// A path shown in one line, cut at the right end with an ellipsis when it does not
// fit; the full text is its tooltip.
//
// Thread rule: UI thread only.
#pragma once

#include <QLabel>

namespace kiv::ui {

class PathLabel final : public QLabel {
 public:
  explicit PathLabel(QWidget* parent = nullptr);
  void setPath(const QString& path);
  const QString& path() const { return path_; }
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString path_;
};

}  // namespace kiv::ui
