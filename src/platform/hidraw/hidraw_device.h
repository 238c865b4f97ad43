// The hidraw layer's open device. Exposed for the layer's own tests, which
// hand it descriptors of their own (a SOCK_SEQPACKET socket pair carries one
// report per message, as a hidraw node does).
#pragma once

#include <linux/hidraw.h>
#include <optional>
#include <string>

#include "platform/device_io.h"
#include "platform/hidraw/report_descriptor.h"
#include "platform/hidraw/sysfs.h"

namespace td::platform {

// Fixed once opened, so any thread may read it; the descriptors are used
// by one transfer at a time, and wakeFd by WakeRead from any thread.
struct Device {
    int fd = -1;                                   // the node, non-blocking; its flock makes the open exclusive
    int wakeFd = -1;                               // eventfd: non-zero while a wake is waiting for its read
    std::optional<hidraw_devinfo> rawInfo;         // HIDIOCGRAWINFO, when the node answers it
    std::optional<hidraw::ReportLengths> lengths;  // from the report descriptor
    hidraw::NodeProperties properties;             // sysfs, read when opened
};

}  // namespace td::platform

namespace td::hidraw {

// Makes a device of a descriptor that is already open (taken over, closed
// by CloseDevice or on failure). Where the node does not answer the hidraw
// ioctls, the report descriptor and IDs come from `nodeDir` in sysfs.
// Returns null when the descriptor cannot be made non-blocking or no wake
// descriptor can be had.
platform::Device* AdoptDescriptor(int fd, const std::string& nodeDir);

}  // namespace td::hidraw
