// quorvel-fwupdate: the desktop firmware update utility.
#include <QApplication>

#include "output/std_streams.h"
#include "ui/quorvel_app.h"

int main(int argc, char** argv) {
  const long long started = MonotonicNs();
  OpenStandardStreams();
  QApplication app(argc, argv);
  CQuorvelApp theApp;
  return theApp.InitInstance(app, started);
}
