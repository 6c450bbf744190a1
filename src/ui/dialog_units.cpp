/*
 * Converts layouts given in dialog units into pixels using the dialog font's metrics. The
 * constructor measures the font once, and X, Y, Rect and Size scale coordinates by those base
 * units with rounding.
 */
#include "ui/dialog_units.h"

#include <QApplication>
#include <QFontMetrics>

namespace {
// a * b / c rounded to the nearest integer.
int MulDiv(int a, int b, int c) {
  const long long p = static_cast<long long>(a) * b;
  // Rounds half away from zero, for negative products as well.
  return static_cast<int>(p >= 0 ? (p + c / 2) / c : (p - c / 2) / c);
}
}  // namespace

DialogUnits::DialogUnits(const QFont& font) {
  const QFontMetrics fm(font);
  const int width = fm.horizontalAdvance(
      QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
  // Adding 26 rounds the 52-letter average to the nearest pixel: a total width of 338 gives (338 +
  // 26) / 52 = 7.
  baseX_ = (width + 26) / 52;
  baseY_ = fm.height();
  if (baseX_ < 1) baseX_ = 1;
  if (baseY_ < 1) baseY_ = 1;
}

int DialogUnits::X(int dluX) const { return MulDiv(dluX, baseX_, 4); }
int DialogUnits::Y(int dluY) const { return MulDiv(dluY, baseY_, 8); }

QRect DialogUnits::Rect(int x, int y, int width, int height) const {
  const int left = X(x), top = Y(y);
  return QRect(left, top, X(x + width) - left, Y(y + height) - top);
}

QSize DialogUnits::Size(int width, int height) const {
  return QSize(X(width), Y(height));
}

QFont DialogFont() {
  QFont font = QApplication::font();
  font.setPointSize(8);
  font.setWeight(QFont::Normal);
  return font;
}
