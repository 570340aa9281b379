/*
 * Turns a three-byte record into a frequency in hertz and formats it for display. A reading is
 * scaled by its gate's multiplier, corrected if it exceeds 1 MHz, then split into digit groups.
 */
#include "measurement.h"

namespace measure {

std::int32_t GateMultiplier(std::uint8_t gateCode)
{
    switch (gateCode) {
    case 1: return 1000;
    case 4: return 250;
    case 10: return 100;
    case 50: return 20;
    case 250: return 4;
    default: return 1;
    }
}

std::int32_t DecodeMeasurement(const MeasurementRecord &record, std::int32_t correctionDivisor)
{
    const std::int32_t count = record.CountHigh * 256 + record.CountLow;
    const std::int32_t m = GateMultiplier(record.GateCode);
    // At most 65535 * 1000, so this fits in 32 bits.
    std::int32_t f = count * m;
    // Above 1 MHz the counter under-reads; the correction adds a few counts
    // that grow with the reading before scaling back up.
    if (f > 1'000'000) {
        // Count 12000 at gate 1 gives 12,000,000, so q is 12; divisor 2 makes extra 13 / 2 = 6 and
        // the result 12,006,000. The divisor must not be zero.
        const std::int32_t q = f / 1'000'000;
        const std::int32_t extra = (q + 1) / correctionDivisor;
        f = (extra + f / m) * m;
    }
    return f;
}

std::string FormatFrequencyText(std::int32_t frequency)
{
    // Eight leading zeros ensure substr has eight characters to take: 50000 becomes "00 050 000
    // Hz".
    const std::string s = "00000000" + std::to_string(frequency);
    const std::string d = s.substr(s.size() - 8);
    return d.substr(0, 2) + " " + d.substr(2, 3) + " " + d.substr(5, 3) + " Hz";
}

std::string FormatGateText(std::uint8_t gateCode)
{
    return std::to_string(gateCode) + " ms";
}

std::optional<MeasurementRecord> recordFromBytes(std::span<const std::uint8_t> bytes)
{
    if (bytes.size() != 3)
        return std::nullopt;
    return MeasurementRecord{bytes[0], bytes[1], bytes[2]};
}

ReadingTexts readingTexts(const MeasurementRecord &record, std::int32_t correctionDivisor)
{
    return {FormatGateText(record.GateCode), FormatFrequencyText(DecodeMeasurement(record, correctionDivisor))};
}

}  // namespace measure
