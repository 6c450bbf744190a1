// The application icon, drawn once as SVG and rendered at 48, 32 and 16
// pixels (title bar, task bar, About box).
#pragma once

#include <QIcon>
#include <QImage>

// The icon with its three sizes; an empty icon if the drawing is missing.
QIcon AppIcon();
// One rendering, `size` pixels square, transparent background.
QImage RenderAppIcon(int size);
