#include "counter_link.h"

#include <algorithm>

namespace usb {

namespace {

// Byte 0 is the report ID, the counter's request follows.
constexpr std::uint8_t Request[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// Where the measurement sits in a reply, counting the report-ID byte.
constexpr std::size_t GateOffset = 3;
constexpr int ReplyDataBytes = 8;

std::chrono::milliseconds remaining(const QDeadlineTimer &deadline)
{
    return std::chrono::milliseconds(std::max<qint64>(0, deadline.remainingTime()));
}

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

quint8 replyReportId(const hid::HidCapabilities &capabilities)
{
    if (!capabilities.numberedInputReports || capabilities.inputReports.empty())
        return 0;
    for (const hid::InputReport &r : capabilities.inputReports)
        if (r.dataBytes == ReplyDataBytes)
            return r.id;
    return capabilities.inputReports.front().id;
}

CounterLink::CounterLink(hid::HidController &controller) : controller_(controller) {}

bool CounterLink::followDeviceChange()
{
    if (device_ && !device_->isPluggedIn())
        controller_.checkIn(device_);
    if (!device_) {
        device_ = controller_.checkOut(
            [this](const hid::HidDevice &d) { return isCounter(d) && (!accepted_ || accepted_(d)); });
        unknownLengthReported_ = false;
    }
    return isHeld();
}

void CounterLink::sendRequest()
{
    deadline_.setRemainingTime(ReplyBound);
    requestSent_ = false;
    if (!device_)
        return;
    // A node that could not be opened yet may hold the descriptor sysfs lacked.
    if (!device_->capabilities())
        device_->open();
    const auto &caps = device_->capabilities();
    if (!caps || caps->outputReportByteLength == 0) {
        if (!unknownLengthReported_) {
            unknownLengthReported_ = true;
            qCWarning(lcHid).noquote()
                << QStringLiteral("cannot ask \"%1\" for a reading: its output report length is unknown (%2)")
                       .arg(device_->devnode(), caps ? QStringLiteral("its report descriptor declares no output report")
                                                     : QStringLiteral("its report descriptor could not be read"));
        }
        return;
    }
    // The device has not taken the last request: nothing can answer this one.
    if (device_->isWritePending())
        return;
    device_->discardQueuedInputReports();
    // Not waited for: the reply comes only once the device has taken the
    // request, and a write that fails ends the wait for it.
    requestSent_ = device_->sendOutputReport(requestReport(caps->outputReportByteLength));
}

std::optional<measure::MeasurementRecord> CounterLink::receiveReply()
{
    if (!device_ || !requestSent_)
        return std::nullopt;
    const auto &caps = device_->capabilities();
    const std::optional<QByteArray> reply =
        device_->readInputReport(remaining(deadline_), caps ? replyReportId(*caps) : quint8(0));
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

void CounterLink::keepCadence(std::chrono::steady_clock::time_point nextPoll, std::chrono::milliseconds interval)
{
    using namespace std::chrono_literals;
    // Faster, the reply to one request could still be awaited when the next
    // goes out: such polls go whole.
    if (interval <= ReplyBound + RequestLead) {
        stopCadence();
        return;
    }
    const auto first = nextPoll - RequestLead;
    // Still on the caller's moments: a cadence drifts from them only when
    // the caller's clock and the thread's part, over a suspend.
    if (device_ && device_->hasOutputCadence() && interval == cadenceInterval_) {
        const auto offset = (first - cadenceFirst_) % interval;
        if (std::chrono::abs(offset) < 5ms || std::chrono::abs(offset) > interval - 5ms)
            return;
    }
    stopCadence();
    if (!device_)
        return;
    const auto &caps = device_->capabilities();
    if (!caps || caps->outputReportByteLength == 0)
        return;
    if (device_->startOutputCadence(requestReport(caps->outputReportByteLength), first, interval)) {
        cadenceFirst_ = first;
        cadenceInterval_ = interval;
    }
}

void CounterLink::stopCadence()
{
    if (device_)
        device_->stopOutputCadence();
}

std::optional<measure::MeasurementRecord> CounterLink::pollOnCadence()
{
    if (!device_ || !device_->hasOutputCadence())
        return poll();
    const auto sent = device_->takeCadenceWrite(ReplyBound);
    requestSent_ = sent.has_value();
    if (!sent)
        return std::nullopt;
    deadline_ = QDeadlineTimer(std::max(*sent + ReplyBound, std::chrono::steady_clock::now()));
    return receiveReply();
}

}  // namespace usb
