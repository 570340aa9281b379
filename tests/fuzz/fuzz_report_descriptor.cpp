// The report descriptor parser on whatever a device claims: it must end with
// lengths a read buffer can be sized from, or with an error, and never read
// outside the descriptor.
#include "hid_report_descriptor.h"
#include "reading_checks.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const hid::DescriptorParse parsed = hid::parseReportDescriptor(std::span(data, size));
    if (!parsed.capabilities) {
        fuzzcheck::require(!parsed.error.empty(), "a refused descriptor says why");
        return 0;
    }
    fuzzcheck::require(parsed.error.empty(), "an accepted descriptor carries no error", parsed.error);
    // 2^20 bits per report at most, plus the report-ID byte.
    constexpr int Longest = (1 << 20) / 8 + 1;
    const hid::HidCapabilities &caps = *parsed.capabilities;
    for (const int length : {caps.inputReportByteLength, caps.outputReportByteLength})
        fuzzcheck::require(length == 0 || (length >= 2 && length <= Longest), "report length is 0 or 2 to 131073",
                           std::to_string(length));
    fuzzcheck::require(size > 0, "an empty descriptor is refused");
    return 0;
}
