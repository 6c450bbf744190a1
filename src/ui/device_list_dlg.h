// The COM Port Manager: lists the serial ports present now, with their
// port text ("COM3") and device name, and hands the chosen port number back
// to the main dialog. It refreshes itself when a device arrives or goes.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>

#include "ui/dialog_rules.h"
#include "ui/port_monitor.h"

class QPushButton;
class QTreeWidget;
class QTreeWidgetItem;

class CDeviceListDlg final : public QDialog {
  Q_OBJECT
 public:
  // `source` defaults to SystemPortSource().
  explicit CDeviceListDlg(QWidget* parent = nullptr, PortSource source = {});

  // The port number handed back after OK; 0 means none.
  int selectedPort = 0;

  // Clears the list and `selectedPort` and fills the list afresh.
  void RefreshPortList();
  // A device arrived or went: refresh; other changes are ignored.
  void OnDeviceChange(PortMonitor::Change change);
  // OK and double click: the port of the last selected row, then close.
  void OnOK();

  // The port text of a device name: what lies between the "(" of its first
  // "(COM" and the next ")" (empty without a ")"), at most 11 characters.
  // False when the name holds no "(COM" (no row for it).
  static bool PortTextOf(const std::string& deviceName, std::string& text) {
    return ::PortTextOf(deviceName, text);
  }
  // The number after "COM" in a port text, read whole (COM12 gives 12,
  // COM256 gives 256); 0 without digits.
  static int PortNumberOf(const std::string& portText) {
    return ::PortNumberOf(portText);
  }

  QTreeWidget* PortList() const { return portList_; }

 protected:
  // A double click in the list's empty part is OK as well (with the
  // selection the click has left, normally none).
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void AddRow(const std::string& portText, const std::string& deviceName);

  PortSource source_;
  QTreeWidget* portList_ = nullptr;
  int deviceColumnWidth_ = 0;  // the Device column's initial width
  QPushButton* okButton_ = nullptr;
  QPushButton* cancelButton_ = nullptr;
  PortMonitor* monitor_ = nullptr;
};
