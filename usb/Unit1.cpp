#include "Unit1.h"

#include <QTimer>

namespace usb {

namespace {

const panel::WindowSettings Settings{QStringLiteral("Taravox 0-50 GHz USB"), QPoint(395, 144)};

}  // namespace

TForm1::TForm1(QWidget *parent) : panel::FrontPanel(Settings, parent)
{
    HidCtl = new hid::HidController(this);
    link_ = std::make_unique<CounterLink>(*HidCtl);
    connect(Timer1, &QTimer::timeout, this, &TForm1::Timer1Timer);
    connect(HidCtl, &hid::HidController::deviceChange, this, &TForm1::hidctldevicechange);
    connect(HidCtl, &hid::HidController::deviceData, this, &TForm1::HidCtlDeviceData);
    FormCreate();
}

TForm1::~TForm1() = default;

void TForm1::FormCreate()
{
    BlinkPhase = true;
    InterfaceConnected = false;
    loadBanner();
}

bool TForm1::IsCounterDevice(const hid::HidDevice &device)
{
    return isCounter(device);
}

// The light goes to the screen with the window's next paint, after the poll,
// so that the connected text written first is overwritten before anything
// shows it: one paint a tick, with the light and the reading together.
void TForm1::Timer1Timer()
{
    if (InterfaceConnected) {
        writeGateLabel(panel::ConnectedTickText);
        drawActivityLightWithNextPaint(nextActiveColour());
        port_BClick();
        Button1Click();
    } else {
        drawActivityLightWithNextPaint(panel::LightRed);
        writeFrequencyLabel(panel::IdleFrequencyText);
        writeGateLabel(panel::NotConnectedText);
    }
}

void TForm1::hidctldevicechange()
{
    // Gives back a counter that was pulled out, then takes the first one there is.
    link_->followDeviceChange();
    CounterDevice = link_->device();
    ShowInterfaceState();
}

void TForm1::HidCtlDeviceData(hid::HidDevice *, quint8, const QByteArray &)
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
    link_->sendRequest();
}

void TForm1::Button1Click()
{
    const auto record = link_->receiveReply();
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
