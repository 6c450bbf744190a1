// The port monitor on Linux: a udev monitor on the "tty" subsystem, read
// through a socket notifier on the user-interface thread.
#include <libudev.h>

#include <cstring>

#include <QSocketNotifier>

#include "ui/port_monitor.h"

struct PortMonitor::Source {
  ~Source() {
    delete notifier;
    if (monitor) udev_monitor_unref(monitor);
    if (context) udev_unref(context);
  }
  udev* context = nullptr;
  udev_monitor* monitor = nullptr;
  QSocketNotifier* notifier = nullptr;
};

PortMonitor::PortMonitor(QObject* parent)
    : QObject(parent), source_(std::make_unique<Source>()) {
  Source& s = *source_;
  s.context = udev_new();
  if (!s.context) return;
  // Events from the udev daemon, i.e. after the device node exists.
  s.monitor = udev_monitor_new_from_netlink(s.context, "udev");
  if (!s.monitor ||
      udev_monitor_filter_add_match_subsystem_devtype(s.monitor, "tty",
                                                      nullptr) < 0 ||
      udev_monitor_enable_receiving(s.monitor) < 0) {
    return;
  }
  const int fd = udev_monitor_get_fd(s.monitor);
  if (fd < 0) return;
  s.notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(s.notifier, &QSocketNotifier::activated, this, [this] {
    udev_device* device = udev_monitor_receive_device(source_->monitor);
    if (!device) return;
    const char* action = udev_device_get_action(device);
    Change change = Change::Other;
    if (action && std::strcmp(action, "add") == 0) change = Change::Arrival;
    if (action && std::strcmp(action, "remove") == 0)
      change = Change::RemoveComplete;
    udev_device_unref(device);
    emit deviceChanged(change);
  });
}

PortMonitor::~PortMonitor() = default;

bool PortMonitor::IsActive() const { return source_->notifier != nullptr; }
