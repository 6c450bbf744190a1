/*
 * Draws the bundled SVG into square, transparent images and gathers the 48, 32 and 16 pixel
 * renderings into one icon.
 */
#include "ui/app_icon.h"

#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>

QImage RenderAppIcon(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer renderer(QStringLiteral(":/quorvel/quorvel-fwupdate.svg"));
  // A drawing that fails to load gives a null image, and AppIcon adds no pixmap for it.
  if (!renderer.isValid()) return QImage();
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  renderer.render(&painter, QRectF(0, 0, size, size));
  return image;
}

QIcon AppIcon() {
  QIcon icon;
  for (int size : {48, 32, 16}) {
    const QImage image = RenderAppIcon(size);
    if (!image.isNull()) icon.addPixmap(QPixmap::fromImage(image));
  }
  return icon;
}
