// Colours that carry a meaning (a mark in red, a pass in green) taken from the
// palette, so that text stays readable on a light and on a dark theme alike.
//
// Thread rule: UI thread only.
#pragma once

#include <QColor>
#include <QPalette>

namespace kiv::ui {

// a and b mixed, `share` of b (0 to 1).
inline QColor Blend(const QColor& a, const QColor& b, double share) {
  const auto mix = [share](double x, double y) { return x + (y - x) * share; };
  return QColor::fromRgbF(static_cast<float>(mix(a.redF(), b.redF())), static_cast<float>(mix(a.greenF(), b.greenF())),
                          static_cast<float>(mix(a.blueF(), b.blueF())));
}

inline bool IsDark(const QPalette& palette) { return palette.color(QPalette::Base).lightnessF() < 0.5; }

// Text in the colour of a meaning (pure red, pure green...): drawn toward the
// palette's text colour, more so on a dark base, where a pure colour is too dim.
inline QColor MeaningText(const QColor& meaning, const QPalette& palette) {
  return Blend(meaning, palette.color(QPalette::Text), IsDark(palette) ? 0.4 : 0.15);
}

// A background of that meaning: a tint of the palette's base, so that the
// palette's text colour stays readable on it.
inline QColor MeaningBackground(const QColor& meaning, const QPalette& palette) {
  return Blend(palette.color(QPalette::Base), meaning, IsDark(palette) ? 0.35 : 0.25);
}

}  // namespace kiv::ui
