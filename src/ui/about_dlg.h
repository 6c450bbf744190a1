// The About box: icon, name and version; OK closes it.
#pragma once

#include <QDialog>

class CAboutDlg final : public QDialog {
  Q_OBJECT
 public:
  explicit CAboutDlg(QWidget* parent = nullptr);
};
