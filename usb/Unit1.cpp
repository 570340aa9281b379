#include "Unit1.h"

#include <QTimer>

#include <chrono>

namespace usb {

namespace {

constexpr quint16 CounterVendorId = 0x04D8;
constexpr quint16 CounterProductId = 0xA001;

// The counter answers within a few milliseconds; a tick must not hang on
// one that never does.
constexpr std::chrono::milliseconds ReplyBound{600};

const panel::WindowSettings Settings{QStringLiteral("Taravox 0-50 GHz USB"), QPoint(395, 144)};

// Byte 0 is the report ID, the counter's request follows.
constexpr std::uint8_t Request[] = {0x00, 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};

// Where the measurement sits in a reply, counting the report-ID byte.
constexpr std::size_t GateOffset = 3;

}  // namespace

std::optional<measure::MeasurementRecord> recordFromReport(std::span<const std::uint8_t> report)
{
    if (report.size() < GateOffset + 3)
        return std::nullopt;
    return measure::recordFromBytes(report.subspan(GateOffset, 3));
}

TForm1::TForm1(QWidget *parent) : panel::FrontPanel(Settings, parent)
{
    HidCtl = new HidController(this);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(HidCtl, &HidController::deviceChange, this, &TForm1::hidctldevicechange);
    connect(HidCtl, &HidController::deviceData, this, &TForm1::HidCtlDeviceData);
    FormCreate();
}

void TForm1::FormCreate()
{
    BlinkPhase = true;
    InterfaceConnected = false;
    loadBanner();
}

bool TForm1::IsCounterDevice(const HidDevice &device)
{
    return device.vendorId() == CounterVendorId && device.productId() == CounterProductId;
}

QByteArray TForm1::requestReport(int outputReportByteLength)
{
    QByteArray report(outputReportByteLength, '\0');
    for (int i = 0; i < outputReportByteLength && i < int(sizeof Request); ++i)
        report[i] = char(Request[i]);
    return report;
}

void TForm1::Timer1Timer()
{
    if (InterfaceConnected) {
        writeGateLabel(panel::ConnectedTickText);
        drawActivityLight(nextActiveColour());
        port_BClick();
        Button1Click();
    } else {
        drawActivityLight(panel::LightRed);
        writeFrequencyLabel(panel::IdleFrequencyText);
        writeGateLabel(panel::NotConnectedText);
    }
}

void TForm1::hidctldevicechange()
{
    if (CounterDevice && !CounterDevice->isPluggedIn())
        HidCtl->checkIn(CounterDevice);
    if (!CounterDevice)
        CounterDevice = HidCtl->checkOut(&TForm1::IsCounterDevice);
    ShowInterfaceState();
}

void TForm1::HidCtlDeviceData(HidDevice *, quint8, const QByteArray &)
{
    // The poll reads its own reply; reports that come this way are dropped.
}

void TForm1::ShowInterfaceState()
{
    InterfaceConnected = CounterDevice != nullptr;
    writeGateLabel(InterfaceConnected ? panel::ConnectedText : panel::NotConnectedText);
}

void TForm1::port_BClick()
{
    if (!CounterDevice)
        return;
    const auto &caps = CounterDevice->capabilities();
    // A reply that came after the last tick gave up on it must not pass
    // for the answer to this request.
    CounterDevice->discardQueuedInputReports();
    CounterDevice->writeOutputReport(requestReport(caps ? caps->outputReportByteLength : 0));
}

void TForm1::Button1Click()
{
    const std::optional<QByteArray> reply =
        CounterDevice ? CounterDevice->readInputReport(ReplyBound) : std::nullopt;
    const auto record = reply ? recordFromReport(std::span(reinterpret_cast<const std::uint8_t *>(reply->constData()),
                                                           std::size_t(reply->size())))
                              : std::nullopt;
    if (!record) {
        writeFrequencyLabel(panel::IdleFrequencyText);
        writeGateLabel(panel::NotConnectedText);
        return;
    }
    const measure::ReadingTexts texts = measure::readingTexts(*record, measure::UsbCorrectionDivisor);
    writeGateLabel(QString::fromStdString(texts.gate));
    writeFrequencyLabel(QString::fromStdString(texts.frequency));
}

}  // namespace usb
