// The USB program's window: it holds the counter while it is plugged in,
// asks it for a measurement on every tick and shows the answer.
#pragma once

#include "front_panel.h"
#include "hid_controller.h"
#include "measurement.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <span>

namespace usb {

// The measurement in a reply report as the poll reads it, report-ID byte
// first: bytes 3, 4 and 5. None when the report is too short to hold them.
std::optional<measure::MeasurementRecord> recordFromReport(std::span<const std::uint8_t> report);

class TForm1 : public panel::FrontPanel {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);

    HidController *HidCtl = nullptr;      // owned by the window
    HidDevice *CounterDevice = nullptr;   // lent out by HidCtl while the counter is plugged in
    bool InterfaceConnected = false;

    static bool IsCounterDevice(const HidDevice &device);

    // What the counter is asked with: report ID 0 and the request bytes,
    // padded with zeros to the device's output report length.
    static QByteArray requestReport(int outputReportByteLength);

public Q_SLOTS:
    void FormCreate();
    void Timer1Timer();
    void hidctldevicechange();
    void HidCtlDeviceData(usb::HidDevice *device, quint8 reportId, const QByteArray &data);
    void ShowInterfaceState();
    void port_BClick();
    void Button1Click();
};

}  // namespace usb
