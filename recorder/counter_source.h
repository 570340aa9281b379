// The counter as the reader sees it, over either link: one poll gives a
// record or says why there is none. The links do the work, exactly as for
// the windows; this only says which one and how its hertz are decoded.
#pragma once

#include "counter_link.h"
#include "hid_controller.h"
#include "rows.h"
#include "schedule.h"
#include "serial_link.h"

#include <QObject>
#include <QString>

#include <cstdint>

namespace recorder {

struct PollResult {
    rows::Status status = rows::Status::NoReply;
    measure::MeasurementRecord record;   // for Ok
};

class CounterSource : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Makes the link ready. False, with the reason in error(), when the run
    // cannot start at all.
    virtual bool open() = 0;
    virtual PollResult poll() = 0;
    // When the next poll is due, and the rate of those after it, once the
    // run has decided it: a link may make ready for it meanwhile.
    virtual void nextPollAt(BootClock::time_point, std::chrono::milliseconds /*interval*/) {}
    // Ends the link as the window does when it closes.
    virtual void close() = 0;

    virtual std::int32_t correctionDivisor() const = 0;
    virtual QString description() const = 0;   // "the USB counter"
    virtual QString shortName() const = 0;     // "USB", "serial /dev/ttyUSB0": for the plot
    const QString &error() const { return error_; }

Q_SIGNALS:
    // Once after open(), when the first poll may run.
    void ready();
    // What the person at the terminal may want to know, not a warning.
    void notice(const QString &text);

protected:
    QString error_;
};

// The first 04D8:A001 device, or only the one at a port path or with a
// serial number, checked out and followed through hot-plug by the HID
// layer's notifications, which the event loop delivers between polls. Says
// once when the counter goes and once when it is back, as the serial link
// does for its port, and once at the start when there is none to read yet.
class UsbCounterSource : public CounterSource {
    Q_OBJECT
public:
    // which: "1-2.3" or a serial number; empty: any counter.
    explicit UsbCounterSource(const QString &which = {}, QObject *parent = nullptr);

    bool open() override;
    PollResult poll() override;
    void nextPollAt(BootClock::time_point at, std::chrono::milliseconds interval) override;
    void close() override { link_.stopCadence(); }
    std::int32_t correctionDivisor() const override { return measure::UsbCorrectionDivisor; }
    QString description() const override;
    QString shortName() const override;

private:
    void followDeviceChange();
    QString held() const;   // "1-2 (TX1002, /dev/hidraw1)"

    QString which_;
    hid::HidController controller_;
    usb::CounterLink link_;
    bool enumerated_ = false;
    bool everHeld_ = false;
    bool wasHeld_ = false;
};

// The port named as the serial window names it ("COM1", "COM2") or any device.
class SerialCounterSource : public CounterSource {
    Q_OBJECT
public:
    explicit SerialCounterSource(const QString &port, QObject *parent = nullptr);

    bool open() override;
    PollResult poll() override;
    void close() override;
    std::int32_t correctionDivisor() const override { return measure::SerialCorrectionDivisor; }
    QString description() const override;
    QString shortName() const override;

private:
    QString port_;     // as the user gave it
    QString device_;   // what it stands for
    rs232::SerialLink link_;
};

}  // namespace recorder
