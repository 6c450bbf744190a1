#include "ui/about_dlg.h"

#include <QLabel>
#include <QPushButton>

#include "download/bootloader_update.h"
#include "ui/app_icon.h"
#include "ui/dialog_units.h"

CAboutDlg::CAboutDlg(QWidget* parent) : QDialog(parent) {
  setObjectName(QStringLiteral("100"));
  setWindowTitle(QStringLiteral("About"));
  setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                 Qt::WindowCloseButtonHint | Qt::MSWindowsFixedSizeDialogHint);
  setFont(DialogFont());
  const DialogUnits du(font());
  setFixedSize(du.Size(222, 78));

  // The icon is shown at its 32-pixel size, centred in its cell.
  auto* icon = new QLabel(this);
  icon->setGeometry(du.Rect(14, 14, 20, 20));
  icon->setAlignment(Qt::AlignCenter);
  icon->setPixmap(AppIcon().pixmap(32, 32));

  auto* name = new QLabel(QStringLiteral("Firmware Update Utility"), this);
  name->setTextFormat(Qt::PlainText);
  name->setGeometry(du.Rect(47, 17, 154, 8));

  auto* ok = new QPushButton(QStringLiteral("OK"), this);
  ok->setObjectName(QStringLiteral("1"));
  ok->setGeometry(du.Rect(165, 57, 50, 14));
  ok->setDefault(true);
  connect(ok, &QPushButton::clicked, this, &QDialog::accept);

  auto* version = new QLabel(QStringLiteral("Ver 2.1"), this);
  version->setTextFormat(Qt::PlainText);
  version->setGeometry(du.Rect(47, 34, 42, 8));

  // One line more than the box's layout has: a build with test bootloader
  // images says so wherever it names its release.
  if (BootImagesAreTest()) {
    auto* images = new QLabel(QStringLiteral("test bootloader images"), this);
    images->setObjectName(QStringLiteral("testBootImages"));
    images->setTextFormat(Qt::PlainText);
    images->setGeometry(du.Rect(47, 45, 110, 8));
  }
}
