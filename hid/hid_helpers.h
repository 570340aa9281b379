// What the device and the controller both need: text for messages, and a
// device's identity and report layout read from sysfs or from its node.
#pragma once

#include "hid_report_descriptor.h"

#include <QString>

#include <optional>

namespace hid {

QString fromUtf8(const char *s);
QString quoted(const QString &path);
QString errorText(int error);

// The descriptor is binary and full of NUL bytes, so it is read as a file
// rather than through libudev's string attributes.
std::optional<HidCapabilities> capabilitiesFromSysfs(const char *hidSyspath);
// For a device whose sysfs entry lacks the descriptor: the node has it too.
std::optional<HidCapabilities> capabilitiesFromNode(int fd, const QString &devnode);
// HID_ID reads "bus:vendor:product" in hex, e.g. "0003:000004D8:0000A001".
bool parseHidId(const char *hidId, quint16 &vendor, quint16 &product);

}  // namespace hid
