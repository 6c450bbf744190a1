// Dialog units: the layouts of the dialogs are given in units of the dialog
// font (a quarter of its average character width horizontally, an eighth of
// its height vertically), so that they keep their proportions whatever
// font the desktop supplies.
#pragma once

#include <QFont>
#include <QRect>
#include <QSize>

class DialogUnits {
 public:
  // Base units of `font`: the average width of the 52 letters A-Z a-z,
  // rounded, and the font's height.
  explicit DialogUnits(const QFont& font);

  int X(int dluX) const;  // horizontal position or extent in pixels
  int Y(int dluY) const;  // vertical position or extent in pixels
  // A control's rectangle: each edge is converted on its own, so adjacent
  // controls stay adjacent.
  QRect Rect(int x, int y, int width, int height) const;
  QSize Size(int width, int height) const;

  int BaseX() const { return baseX_; }
  int BaseY() const { return baseY_; }

 private:
  int baseX_;
  int baseY_;
};

// The 8-point dialog font: the desktop's family at 8 points.
QFont DialogFont();
