// Device arrival and removal of serial ports: a udev monitor on the "tty"
// subsystem, read through a socket notifier on the user-interface thread.
#pragma once

#include <QObject>

class QSocketNotifier;
struct udev;
struct udev_monitor;

class UdevPortMonitor final : public QObject {
  Q_OBJECT
 public:
  enum class Change { Arrival, RemoveComplete, Other };

  explicit UdevPortMonitor(QObject* parent = nullptr);
  ~UdevPortMonitor() override;
  // False when no monitor could be set up (no udev here): no notifications.
  bool IsActive() const { return notifier_ != nullptr; }

 signals:
  void deviceChanged(UdevPortMonitor::Change change);

 private:
  void OnReadable();
  udev* udev_ = nullptr;
  udev_monitor* monitor_ = nullptr;
  QSocketNotifier* notifier_ = nullptr;
};
