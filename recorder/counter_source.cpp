#include "counter_source.h"

#include <QTimer>

#include <utility>

namespace recorder {

UsbCounterSource::UsbCounterSource(QObject *parent) : CounterSource(parent), link_(controller_)
{
    connect(&controller_, &hid::HidController::deviceChange, this, [this] { link_.followDeviceChange(); });
    // A counter plugged in before the start is held by the end of the first
    // enumeration, so the first row is already a reading.
    connect(&controller_, &hid::HidController::enumerated, this, [this] {
        if (!std::exchange(enumerated_, true))
            Q_EMIT ready();
    });
}

bool UsbCounterSource::open()
{
    return true;   // the HID layer finds the counter by itself
}

PollResult UsbCounterSource::poll()
{
    if (!link_.isHeld())
        return {rows::Status::NoCounter, {}};
    if (const auto record = link_.poll())
        return {rows::Status::Ok, *record};
    return {rows::Status::NoReply, {}};
}

SerialCounterSource::SerialCounterSource(const QString &port, QObject *parent)
    : CounterSource(parent), port_(port), link_(this)
{
    // "COM1" as on the serial window's menu, whose port names carry a colon.
    QString name = port.toUpper();
    if (!name.endsWith(QLatin1Char(':')))
        name += QLatin1Char(':');
    const bool windowsName = name == QLatin1String("COM1:") || name == QLatin1String("COM2:");
    // A bare name is a device under /dev and nothing else: "c1" is never a
    // file c1 in the current folder, which would be "./c1".
    if (windowsName)
        device_ = rs232::SerialLink::devicePath(name);
    else
        device_ = port.contains(QLatin1Char('/')) ? port : QStringLiteral("/dev/") + port;
}

bool SerialCounterSource::open()
{
    // Said once, by the run's own error, naming the path that was tried.
    if (!link_.open(device_, rs232::SerialLink::OnFailure::Keep)) {
        error_ = link_.openError();
        return false;
    }
    QTimer::singleShot(0, this, &CounterSource::ready);
    return true;
}

PollResult SerialCounterSource::poll()
{
    if (const auto record = link_.poll())
        return {rows::Status::Ok, *record};
    return {rows::Status::NoReply, {}};
}

void SerialCounterSource::close()
{
    link_.lowerLines();
    link_.close();
}

QString SerialCounterSource::description() const
{
    if (device_ == port_)
        return QStringLiteral("the serial counter on %1").arg(device_);
    return QStringLiteral("the serial counter on %1 (%2)").arg(port_, device_);
}

QString SerialCounterSource::shortName() const
{
    return QStringLiteral("serial %1").arg(device_);
}

}  // namespace recorder
