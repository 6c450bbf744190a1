// The port monitor where the system offers no source of device arrivals
// (a Linux built without libudev): never active, no notifications. The COM
// Port Manager's list is then refreshed by hand.
#include "ui/port_monitor.h"

struct PortMonitor::Source {};

PortMonitor::PortMonitor(QObject* parent) : QObject(parent) {}

PortMonitor::~PortMonitor() = default;

bool PortMonitor::IsActive() const { return false; }
