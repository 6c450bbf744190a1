#include "ui/quorvel_app.h"

#include <QApplication>

#include "ui/app_icon.h"
#include "ui/quorvel_dlg.h"

int CQuorvelApp::InitInstance(
    QApplication& app, const std::function<void(CQuorvelDlg&)>& beforeShow) {
  app.setApplicationName(QStringLiteral("quorvel-fwupdate"));
  app.setWindowIcon(AppIcon());
  app.setDesktopFileName(QStringLiteral("quorvel-fwupdate"));

  CQuorvelDlg dialog;
  if (beforeShow) beforeShow(dialog);
  // Whatever the dialog's result, the application ends with it.
  RunMainDialog(dialog);
  return 0;
}

int RunMainDialog(CQuorvelDlg& dialog) {
  // Shown without modality and run by the application's event loop: Qt
  // applies a modal window's modality to every other top-level window, and
  // the worker's message boxes are top-level windows of their own that the
  // operator must be able to answer.
  const QMetaObject::Connection ends = QObject::connect(
      &dialog, &QDialog::finished, qApp, &QCoreApplication::quit);
  dialog.setWindowModality(Qt::NonModal);
  dialog.show();
  // A modal dialog is given the keyboard focus when it is shown; this one
  // asks for it, for the desktops without a window manager that would.
  dialog.activateWindow();
  QApplication::exec();
  QObject::disconnect(ends);
  return dialog.result();
}
