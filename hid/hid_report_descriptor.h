// Report sizes of a HID device, worked out from its report descriptor. The
// descriptor comes from the device, so this is written for hostile input:
// any malformed descriptor gives an error, never a read past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace hid {

struct HidCapabilities {
    // Byte lengths as the host sees a report: the largest report of that
    // kind plus one leading report-ID byte; 0 when the device has none.
    int inputReportByteLength = 0;
    int outputReportByteLength = 0;
    // Whether the device declares Report ID items. Linux hidraw returns the
    // ID byte in front of an input report only for such devices.
    bool numberedReports = false;
};

struct DescriptorParse {
    std::optional<HidCapabilities> capabilities;
    std::string error;   // set when capabilities is empty
};

DescriptorParse parseReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace hid
