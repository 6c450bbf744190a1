// quorvel-fwupdate: the desktop firmware update utility.
#include <QApplication>

#include "ui/quorvel_app.h"

int main(int argc, char** argv) {
  const long long started = MonotonicNs();
  QApplication app(argc, argv);
  CQuorvelApp theApp;
  return theApp.InitInstance(app, started);
}
