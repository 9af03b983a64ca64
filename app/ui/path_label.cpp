/*
 * Shows a path on one line. setPath keeps the full text in path_ and also uses it as the label's
 * text and tooltip; paintEvent draws path_ itself, elided at the right to fit the padded contents
 * width.
 */
#include "app/ui/path_label.h"

#include <QPainter>

namespace kiv::ui {

PathLabel::PathLabel(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
  setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
}

void PathLabel::setPath(const QString& path) {
  path_ = path;
  setToolTip(path);
  setText(path);
  update();
}

QSize PathLabel::minimumSizeHint() const {
  QSize s = QLabel::minimumSizeHint();
  // Only eight average characters wide, so a layout may shrink the label far below the path's
  // length and leave the rest to the elision.
  s.setWidth(fontMetrics().averageCharWidth() * 8);
  return s;
}

void PathLabel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // Four pixels of padding on each side inside the frame; the elision uses this padded width, so
  // the ellipsis stays clear of the frame.
  const QRect r = contentsRect().adjusted(4, 0, -4, 0);
  drawFrame(&p);
  p.setPen(palette().color(QPalette::WindowText));
  p.drawText(r, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine,
             fontMetrics().elidedText(path_, Qt::ElideRight, r.width()));
}

}  // namespace kiv::ui
