// Device arrival and removal of serial ports, for the COM Port Manager,
// delivered on the user-interface thread.
//
// The platform's part is in one file, chosen by the build:
// port_monitor_udev.cpp (a udev monitor on the "tty" subsystem, Linux) or
// port_monitor_none.cpp (no notifications where there is no such source).
#pragma once

#include <memory>

#include <QObject>

class PortMonitor final : public QObject {
  Q_OBJECT
 public:
  enum class Change { Arrival, RemoveComplete, Other };

  explicit PortMonitor(QObject* parent = nullptr);
  ~PortMonitor() override;
  // False when no monitor could be set up: no notifications.
  bool IsActive() const;

 signals:
  void deviceChanged(PortMonitor::Change change);

 private:
  struct Source;  // the platform's
  std::unique_ptr<Source> source_;
};
