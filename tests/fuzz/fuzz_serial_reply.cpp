// The serial reply path: whatever bytes the poll reads become a reading only
// when there are exactly three of them, and then decode to valid texts.
#include "measurement.h"
#include "reading_checks.h"

#include <cstddef>
#include <cstdint>
#include <span>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const auto record = measure::recordFromBytes(std::span(data, size));
    fuzzcheck::require(record.has_value() == (size == 3), "only three bytes make a record", std::to_string(size));
    if (!record)
        return 0;
    fuzzcheck::require(record->GateCode == data[0] && record->CountHigh == data[1] && record->CountLow == data[2],
                       "the record holds the bytes in their order");
    fuzzcheck::checkReadingTexts(*record, measure::SerialCorrectionDivisor,
                                 measure::readingTexts(*record, measure::SerialCorrectionDivisor));
    return 0;
}
