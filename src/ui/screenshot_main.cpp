// quorvel-fwupdate-shots: renders the program's pictures.
//   --icons DIR   the application icon as DIR/<n>/quorvel-fwupdate.png,
//                 n = 16, 32, 48 (for installation)
//   --shots DIR   the main dialog, the About box and the COM Port Manager
//                 (with example rows) as DIR/main-dialog.png,
//                 DIR/about-box.png and DIR/com-port-manager.png
#include <cstdio>
#include <cstring>
#include <string>

#include <QApplication>
#include <QDir>
#include <QTreeWidget>

#include "ui/about_dlg.h"
#include "ui/app_icon.h"
#include "ui/device_list_dlg.h"
#include "ui/quorvel_dlg.h"
#include "output/std_streams.h"

namespace {

// Shows the widget and lets pending events run so that layout and painting are done before grab()
// captures it. It hides the widget again, reports to stderr either way and returns whether the PNG
// was written.
bool Save(QWidget& widget, const QString& path) {
  widget.show();
  QApplication::processEvents();
  const bool ok = widget.grab().save(path, "PNG");
  widget.hide();
  std::fprintf(stderr, "%s %s\n", ok ? "wrote" : "could not write",
               path.toLocal8Bit().constData());
  return ok;
}

int Icons(const QString& dir) {
  for (int size : {16, 32, 48}) {
    // One subfolder per size, e.g. DIR/32/quorvel-fwupdate.png. The first image that is null or
    // cannot be saved returns 1 at once, so the later sizes are not written.
    const QString sub = dir + QStringLiteral("/%1").arg(size);
    QDir().mkpath(sub);
    const QImage image = RenderAppIcon(size);
    if (image.isNull() || !image.save(sub + "/quorvel-fwupdate.png", "PNG"))
      return 1;
  }
  return 0;
}

int Shots(const QString& dir) {
  QDir().mkpath(dir);
  // Every picture is attempted even after an earlier one failed; the result is 1 when any of them
  // failed.
  bool ok = true;
  {
    DialogSeams seams;
    // The dialog's process log goes to /dev/null, so taking the picture writes no log.
    seams.logFilePath = "/dev/null";
    CQuorvelDlg dialog(std::move(seams));
    ok &= Save(dialog, dir + "/main-dialog.png");
  }
  {
    CAboutDlg about;
    ok &= Save(about, dir + "/about-box.png");
  }
  {
    // Fixed example rows take the place of the present ports, so the picture does not depend on
    // the machine.
    CDeviceListDlg ports(nullptr, [] {
      return std::vector<std::string>{
          "Communications Port (COM1)", "USB Serial Port (COM10)",
          "USB Serial Port (COM3)", "Printer Port (LPT1)"};
    });
    // The second top-level row is shown selected.
    ports.PortList()->topLevelItem(1)->setSelected(true);
    ok &= Save(ports, dir + "/com-port-manager.png");
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  OpenStandardStreams();
  QApplication app(argc, argv);
  // Only one option followed by its folder is accepted; anything else prints the usage and returns
  // 2.
  if (argc == 3 && std::strcmp(argv[1], "--icons") == 0)
    return Icons(QString::fromLocal8Bit(argv[2]));
  if (argc == 3 && std::strcmp(argv[1], "--shots") == 0)
    return Shots(QString::fromLocal8Bit(argv[2]));
  std::fputs("usage: quorvel-fwupdate-shots --icons DIR | --shots DIR\n",
             stderr);
  return 2;
}
