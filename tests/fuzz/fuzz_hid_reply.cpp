// The USB reply path: an input report as the poll reads it, report-ID byte
// first, becomes a reading when it holds bytes 3 to 5, and then decodes to
// valid texts.
#include "counter_link.h"
#include "reading_checks.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto record = usb::recordFromReport(std::span(data, size));
    fuzzcheck::require(record.has_value() == (size >= 6), "a report holds a record when it reaches byte 5",
                       std::to_string(size));
    if (!record)
        return 0;
    fuzzcheck::require(record->GateCode == data[3] && record->CountHigh == data[4] && record->CountLow == data[5],
                       "the record is bytes 3, 4 and 5");
    fuzzcheck::checkReadingTexts(*record, measure::UsbCorrectionDivisor,
                                 measure::readingTexts(*record, measure::UsbCorrectionDivisor));
    return 0;
}
