/*
 * Turns udev "tty" events into deviceChanged signals. The constructor opens a monitor on the udev
 * daemon's events, filtered to that subsystem, and watches its descriptor with a socket notifier.
 * OnReadable then reads one device per wake-up and maps "add" to Arrival, "remove" to
 * RemoveComplete and any other action to Other. A failed setup step leaves the notifier null, so
 * IsActive() is false and no signal comes; without QV_HAVE_UDEV nothing is set up at all.
 */
#include "ui/udev_monitor.h"

#include <cstring>

#include <QSocketNotifier>

#ifdef QV_HAVE_UDEV
#include <libudev.h>
#endif

UdevPortMonitor::UdevPortMonitor(QObject* parent) : QObject(parent) {
#ifdef QV_HAVE_UDEV
  udev_ = udev_new();
  if (!udev_) return;
  // Events from the udev daemon, i.e. after the device node exists.
  monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
  if (!monitor_ ||
      udev_monitor_filter_add_match_subsystem_devtype(monitor_, "tty",
                                                      nullptr) < 0 ||
      udev_monitor_enable_receiving(monitor_) < 0) {
    // A monitor made here but not receiving stays in monitor_ and is released by the destructor.
    return;
  }
  const int fd = udev_monitor_get_fd(monitor_);
  if (fd < 0) return;
  notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this,
          &UdevPortMonitor::OnReadable);
#endif
}

UdevPortMonitor::~UdevPortMonitor() {
  delete notifier_;
#ifdef QV_HAVE_UDEV
  if (monitor_) udev_monitor_unref(monitor_);
  if (udev_) udev_unref(udev_);
#endif
}

void UdevPortMonitor::OnReadable() {
#ifdef QV_HAVE_UDEV
  udev_device* device = udev_monitor_receive_device(monitor_);
  if (!device) return;
  const char* action = udev_device_get_action(device);
  Change change = Change::Other;
  if (action && std::strcmp(action, "add") == 0) change = Change::Arrival;
  if (action && std::strcmp(action, "remove") == 0)
    change = Change::RemoveComplete;
  // The device is released before the signal goes out; only the mapped change leaves this slot.
  udev_device_unref(device);
  emit deviceChanged(change);
#endif
}
