// The USB program's window: it holds the counter while it is plugged in,
// asks it for a measurement on every tick and shows the answer.
#pragma once

#include "counter_link.h"
#include "front_panel.h"
#include "hid_controller.h"

#include <QByteArray>

#include <memory>

namespace usb {

class TForm1 : public panel::FrontPanel {
    Q_OBJECT
public:
    explicit TForm1(QWidget *parent = nullptr);
    ~TForm1() override;

    hid::HidController *HidCtl = nullptr;      // owned by the window
    hid::HidDevice *CounterDevice = nullptr;   // lent out by HidCtl while the counter is plugged in
    bool InterfaceConnected = false;

    static bool IsCounterDevice(const hid::HidDevice &device);

public Q_SLOTS:
    void FormCreate();
    void Timer1Timer();
    void hidctldevicechange();
    void HidCtlDeviceData(hid::HidDevice *device, quint8 reportId, const QByteArray &data);
    void ShowInterfaceState();
    void port_BClick();
    void Button1Click();

private:
    std::unique_ptr<CounterLink> link_;   // holds CounterDevice; the window shows what it finds
};

}  // namespace usb
