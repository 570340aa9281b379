// Decoding of the counter's three-byte measurement into hertz, and the two
// texts the window shows for it. Pure C++: both programs and their tests link
// it without any Qt.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace measure {

// As the counter sends it on both links: gate time in ms, then the count
// taken during that gate, big-endian.
struct MeasurementRecord {
    std::uint8_t GateCode = 0;
    std::uint8_t CountHigh = 0;
    std::uint8_t CountLow = 0;
};

// The serial program and the USB program differ only in this constant.
constexpr std::int32_t SerialCorrectionDivisor = 2;
constexpr std::int32_t UsbCorrectionDivisor = 6;

// 1000 / gate time for the gates the counter knows, 1 for any other code.
std::int32_t GateMultiplier(std::uint8_t gateCode);

std::int32_t DecodeMeasurement(const MeasurementRecord &record, std::int32_t correctionDivisor);

// "DD DDD DDD Hz": always 13 characters, the last eight digits of the value.
std::string FormatFrequencyText(std::int32_t frequency);

// "250 ms", "1 ms", "0 ms".
std::string FormatGateText(std::uint8_t gateCode);

// The record in exactly three bytes, as both links carry it; none for any
// other length, so a short or long reply can never pass for a reading.
std::optional<MeasurementRecord> recordFromBytes(std::span<const std::uint8_t> bytes);

// What a successful poll writes: the gate text into Label1, then the
// frequency text into Label4.
struct ReadingTexts {
    std::string gate;
    std::string frequency;
};
ReadingTexts readingTexts(const MeasurementRecord &record, std::int32_t correctionDivisor);

}  // namespace measure
