// Report sizes of a HID device, worked out from its report descriptor. The
// descriptor comes from the device, so this is written for hostile input:
// any malformed descriptor gives an error, never a read past its end.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace hid {

// One input report the descriptor declares.
struct InputReport {
    std::uint8_t id = 0;   // 0: the device does not number its input reports
    int dataBytes = 0;     // without the report-ID byte
};

struct HidCapabilities {
    // Byte lengths as the host sees a report: the largest report of that
    // kind plus one leading report-ID byte; 0 when the device has none.
    int inputReportByteLength = 0;
    int outputReportByteLength = 0;
    int featureReportByteLength = 0;
    // Whether reports of that kind carry a report ID. Linux keeps this per
    // kind: a device whose feature report has an ID may still send its
    // input reports without one, and hidraw then reads them without an ID
    // byte in front.
    bool numberedInputReports = false;
    bool numberedOutputReports = false;
    bool numberedFeatureReports = false;
    // In the order the descriptor declares them.
    std::vector<InputReport> inputReports;
};

struct DescriptorParse {
    std::optional<HidCapabilities> capabilities;
    std::string error;   // set when capabilities is empty
};

DescriptorParse parseReportDescriptor(std::span<const std::uint8_t> descriptor);

}  // namespace hid
