#include "counter_source.h"

#include <QFile>
#include <QLoggingCategory>
#include <QTimer>

#include <sys/stat.h>

#include <utility>

Q_LOGGING_CATEGORY(lcUsbSource, "taravox.usb", QtWarningMsg)

namespace recorder {

UsbCounterSource::UsbCounterSource(const QString &which, QObject *parent)
    : CounterSource(parent), which_(which), link_(controller_)
{
    if (!which_.isEmpty())
        link_.setAccepted([this](const hid::HidDevice &d) { return d.usbPort() == which_ || d.serialNumber() == which_; });
    connect(&controller_, &hid::HidController::deviceChange, this, &UsbCounterSource::followDeviceChange);
    // A counter plugged in before the start is held by the end of the first
    // enumeration, so the first row is already a reading.
    connect(&controller_, &hid::HidController::enumerated, this, [this] {
        if (std::exchange(enumerated_, true))
            return;
        if (!link_.isHeld())
            Q_EMIT notice(QStringLiteral("waiting for %1 (none is plugged in, or another program holds it); "
                                         "no-counter rows until then; --serial PORT reads a counter on a serial port")
                              .arg(description()));
        Q_EMIT ready();
    });
}

bool UsbCounterSource::open()
{
    return true;   // the HID layer finds the counter by itself
}

void UsbCounterSource::followDeviceChange()
{
    const QString before = held();
    const bool isHeld = link_.followDeviceChange();
    if (isHeld == wasHeld_)
        return;
    wasHeld_ = isHeld;
    // Warnings: they explain a run of no-counter rows, so -q keeps them.
    if (!isHeld)
        qCWarning(lcUsbSource).noquote()
            << QStringLiteral("the USB counter %1 was pulled out or went away; reading again when it is back").arg(before);
    else if (std::exchange(everHeld_, true))
        qCWarning(lcUsbSource).noquote() << QStringLiteral("the USB counter %1 is back; reading again").arg(held());
    else if (enumerated_)
        Q_EMIT notice(QStringLiteral("found the USB counter %1; reading it").arg(held()));
}

QString UsbCounterSource::held() const
{
    const hid::HidDevice *d = link_.device();
    if (!d)
        return {};
    QString text = d->usbPort().isEmpty() ? QString() : QStringLiteral("at %1 ").arg(d->usbPort());
    if (!d->serialNumber().isEmpty())
        text += QStringLiteral("(%1, %2)").arg(d->serialNumber(), d->devnode());
    else
        text += QStringLiteral("(%1)").arg(d->devnode());
    return text;
}

QString UsbCounterSource::description() const
{
    if (which_.isEmpty())
        return QStringLiteral("the USB counter");
    return QStringLiteral("the USB counter %1").arg(which_);
}

QString UsbCounterSource::shortName() const
{
    return which_.isEmpty() ? QStringLiteral("USB") : QStringLiteral("USB %1").arg(which_);
}

PollResult UsbCounterSource::poll()
{
    if (!link_.isHeld())
        return {rows::Status::NoCounter, {}};
    if (const auto record = link_.pollOnCadence())
        return {rows::Status::Ok, *record};
    return {rows::Status::NoReply, {}};
}

// The request goes out on the device's writer thread just before the poll
// is due, and the poll takes the reply waiting for it: the program then
// wakes three times a poll (its timer, the writer's moment and the kernel's
// end of the write) rather than four.
void UsbCounterSource::nextPollAt(BootClock::time_point at, std::chrono::milliseconds interval)
{
    // The writer thread waits on the monotonic clock, which a suspend stops;
    // the link moves its cadence when the two part.
    link_.keepCadence(std::chrono::steady_clock::now() + (at - BootClock::now()), interval);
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
    // The serial layer would fail on it with an ioctl's error, which
    // explains nothing.
    struct stat st {};
    if (::stat(QFile::encodeName(device_).constData(), &st) == 0 && S_ISREG(st.st_mode)) {
        error_ = QStringLiteral("%1 is a regular file, not a serial port: give the port's device, such as "
                                "/dev/ttyUSB0 or /dev/serial/by-id/...")
                     .arg(device_);
        return false;
    }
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
