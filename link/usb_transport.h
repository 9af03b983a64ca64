// Internals of the libusb transport that its tests reach: the interface path
// format (usb_path.h), the decisions taken on a device's descriptors and the usbfs
// limits (usb_hold.h), and the choice of hotplug mechanism (usb_discovery.h). The
// link uses MakeUsbTransport() of link/transport.h.
#pragma once

#include "link/usb_discovery.h"
#include "link/usb_hold.h"
#include "link/usb_path.h"
