// The report descriptor parser on whatever a device claims: it must end with
// lengths a read buffer can be sized from and input reports that fit them,
// or with an error, and never read outside the descriptor.
#include "hid_report_descriptor.h"
#include "reading_checks.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <set>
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
    for (const int length : {caps.inputReportByteLength, caps.outputReportByteLength, caps.featureReportByteLength})
        fuzzcheck::require(length == 0 || (length >= 2 && length <= Longest), "report length is 0 or 2 to 131073",
                           std::to_string(length));
    // The read buffer is sized from the largest input report; each one
    // declared must fit it, and the largest must be among them.
    int largest = 0;
    bool anyId = false;
    std::set<int> ids;
    for (const hid::InputReport &r : caps.inputReports) {
        fuzzcheck::require(ids.insert(r.id).second, "each input report ID is listed once", std::to_string(r.id));
        largest = std::max(largest, r.dataBytes);
        anyId = anyId || r.id != 0;
    }
    fuzzcheck::require(caps.inputReportByteLength == (largest ? largest + 1 : 0),
                       "the input length is the largest input report's, plus its ID byte",
                       std::to_string(caps.inputReportByteLength));
    fuzzcheck::require(caps.numberedInputReports == anyId, "input reports are numbered when one of them has an ID");
    fuzzcheck::require(size > 0, "an empty descriptor is refused");
    return 0;
}
