#include "counter_link.h"

namespace usb {

namespace {

// Byte 0 is the report ID, the counter's request follows.
constexpr std::uint8_t Request[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// Where the measurement sits in a reply, counting the report-ID byte.
constexpr std::size_t GateOffset = 3;

}  // namespace

bool isCounter(const hid::HidDevice &device)
{
    return device.vendorId() == CounterVendorId && device.productId() == CounterProductId;
}

QByteArray requestReport(int outputReportByteLength)
{
    QByteArray report(outputReportByteLength, '\0');
    for (int i = 0; i < outputReportByteLength && i < int(sizeof Request); ++i)
        report[i] = char(Request[i]);
    return report;
}

std::optional<measure::MeasurementRecord> recordFromReport(std::span<const std::uint8_t> report)
{
    if (report.size() < GateOffset + 3)
        return std::nullopt;
    return measure::recordFromBytes(report.subspan(GateOffset, 3));
}

CounterLink::CounterLink(hid::HidController &controller) : controller_(controller) {}

bool CounterLink::followDeviceChange()
{
    if (device_ && !device_->isPluggedIn())
        controller_.checkIn(device_);
    if (!device_)
        device_ = controller_.checkOut(&isCounter);
    return isHeld();
}

void CounterLink::sendRequest()
{
    deadline_.setRemainingTime(ReplyBound);
    if (!device_)
        return;
    const auto &caps = device_->capabilities();
    device_->discardQueuedInputReports();
    device_->writeOutputReport(requestReport(caps ? caps->outputReportByteLength : 0));
}

std::optional<measure::MeasurementRecord> CounterLink::receiveReply()
{
    if (!device_)
        return std::nullopt;
    const auto left = std::chrono::milliseconds(std::max<qint64>(0, deadline_.remainingTime()));
    const std::optional<QByteArray> reply = device_->readInputReport(left);
    if (!reply)
        return std::nullopt;
    return recordFromReport(
        std::span(reinterpret_cast<const std::uint8_t *>(reply->constData()), std::size_t(reply->size())));
}

std::optional<measure::MeasurementRecord> CounterLink::poll()
{
    sendRequest();
    return receiveReply();
}

}  // namespace usb
