#include "serial_link.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMetaEnum>
#include <QThread>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <span>

#include <poll.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcSerial, "taravox.serial", QtWarningMsg)

namespace rs232 {

namespace {

// Qt Serial Port takes a bare name ("ttyUSB0") for a device under /dev.
QString systemLocation(const QString &path)
{
    if (path.startsWith(QLatin1Char('/')) || path.startsWith(QLatin1String("./"))
        || path.startsWith(QLatin1String("../")))
        return path;
    return QLatin1String("/dev/") + path;
}

// The name Qt gives the port's lock file: the path without /dev/, each '/'
// made '_'. Like any file name it must fit in NAME_MAX bytes.
QString lockFileName(const QString &location)
{
    QString name = location.startsWith(QLatin1String("/dev/")) ? location.mid(5) : location;
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return QLatin1String("LCK..") + name;
}

struct Resolved {
    QString location;   // the device itself, links followed; empty when it cannot be opened
    QString problem;    // why not
};

// Opening the real device rather than a link to it makes the lock file name
// the device (LCK..ttyUSB0), whatever name the user gave: other serial
// programs look for that name, and a /dev/serial/by-id/... name would make
// a lock file that nobody else checks.
Resolved resolve(const QString &devicePath)
{
    char *real = ::realpath(QFile::encodeName(systemLocation(devicePath)).constData(), nullptr);
    if (!real)
        return {{}, QString::fromLocal8Bit(std::strerror(errno))};
    const QString location = QFile::decodeName(real);
    std::free(real);
    // Qt would fail with a "permission error while locking", which reads as
    // a group or another program holding the port.
    if (QFile::encodeName(lockFileName(location)).size() > NAME_MAX)
        return {{}, QStringLiteral("the device's path is too long to name its lock file after "
                                   "(LCK.. and the path without /dev/ must fit in %1 bytes)")
                        .arg(NAME_MAX)};
    return {location, {}};
}

QString quoted(const QString &path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

// The name the user gave, and the device behind it when that differs.
QString described(const QString &devicePath, const QString &location)
{
    if (location.isEmpty() || location == devicePath)
        return quoted(devicePath);
    return QStringLiteral("%1, that is %2").arg(quoted(devicePath), quoted(location));
}

QString openFailureHint(const QSerialPort &port, const QString &location)
{
    if (port.error() != QSerialPort::PermissionError)
        return {};
    // The same error code covers "not allowed" and "another program holds it".
    if (::access(QFile::encodeName(location).constData(), R_OK | W_OK) != 0)
        return QStringLiteral(" - add the user to the 'dialout' group (sudo adduser $USER dialout), "
                              "then log out and in again");
    return QStringLiteral(" - is another program using the port?");
}

void sleepUntil(const QDeadlineTimer &deadline)
{
    const qint64 remaining = deadline.remainingTime();
    if (remaining > 0)
        QThread::msleep(static_cast<unsigned long>(remaining));
}

}  // namespace

SerialLink::PortCall::PortCall(SerialLink &link) : link_(link), outermost_(!link.inPortCall_)
{
    link_.inPortCall_ = true;
}

SerialLink::PortCall::~PortCall()
{
    if (!outermost_)
        return;
    link_.inPortCall_ = false;
    if (link_.hangUpNoted_)
        link_.portGone();
}

SerialLink::SerialLink(QObject *parent) : QObject(parent)
{
    // Qt reports a dead port from its notifiers too, between polls and while
    // the program is stopped, and goes on reporting it for as long as the
    // port stays open: hundreds of thousands of times a second.
    connect(&port_, &QSerialPort::errorOccurred, this, &SerialLink::onPortError);
}

SerialLink::~SerialLink()
{
    close();
    disconnect(&port_, nullptr, this, nullptr);
}

QString SerialLink::devicePath(const QString &portName)
{
    struct Mapping {
        const char *portName;
        const char *variable;
        const char *device;
    };
    static constexpr Mapping mappings[] = {
        {"COM1:", "TARAVOX_COM1", "/dev/ttyS0"},
        {"COM2:", "TARAVOX_COM2", "/dev/ttyS1"},
    };
    for (const Mapping &m : mappings) {
        if (portName == QLatin1String(m.portName)) {
            const QString chosen = qEnvironmentVariable(m.variable);
            return chosen.isEmpty() ? QString::fromLatin1(m.device) : chosen;
        }
    }
    return portName;
}

bool SerialLink::open(const QString &devicePath, OnFailure onFailure)
{
    close();
    return openPort(devicePath, onFailure == OnFailure::Keep);
}

bool SerialLink::openPort(const QString &devicePath, bool quietly)
{
    const Resolved resolved = resolve(devicePath);
    const auto failed = [&](const QString &reason) {
        openError_ = QStringLiteral("cannot open %1: %2").arg(described(devicePath, resolved.location), reason);
        if (quietly)
            qCDebug(lcSerial).noquote() << openError_;
        else
            qCWarning(lcSerial).noquote() << openError_;
        return false;
    };
    if (resolved.location.isEmpty())
        return failed(resolved.problem);

    port_.setPortName(resolved.location);
    port_.setBaudRate(QSerialPort::Baud1200);
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    bool opened = false;
    {
        PortCall call(*this);
        opened = port_.open(QIODevice::ReadWrite);
    }
    if (!opened)
        return failed(port_.errorString() + openFailureHint(port_, resolved.location));
    device_ = devicePath;
    qCDebug(lcSerial).noquote() << "opened" << described(devicePath, resolved.location) << "at 1200 8N1";
    requestLine(RaiseDtr);
    requestLine(RaiseRts);
    return true;
}

bool SerialLink::reopenLostPort()
{
    if (!lost_ || !openPort(device_, true))
        return false;
    lost_ = false;
    qCWarning(lcSerial).noquote() << QStringLiteral("%1 is back; reading again").arg(quoted(device_));
    emit portBack(device_);
    return true;
}

void SerialLink::close()
{
    lost_ = false;
    if (port_.isOpen()) {
        PortCall call(*this);
        // Closing drops output still queued; the request byte is never worth
        // losing, unless the port is dead and it can never go out.
        if (port_.bytesToWrite() > 0 && !hungUp())
            port_.waitForBytesWritten(int(ReplyTimeout.count()));
        port_.close();
        hangUpNoted_ = false;
        qCDebug(lcSerial).noquote() << "closed" << quoted(device_);
    }
    device_.clear();
}

bool SerialLink::isOpen() const
{
    return port_.isOpen();
}

void SerialLink::portGone()
{
    hangUpNoted_ = false;
    if (!port_.isOpen())
        return;
    {
        PortCall call(*this);
        port_.close();   // drops the request still queued: it can never go out now
    }
    hangUpNoted_ = false;
    lost_ = true;
    qCWarning(lcSerial).noquote()
        << QStringLiteral("%1 was disconnected; reading again when it is back").arg(quoted(device_));
    emit portLost(device_);
}

void SerialLink::onPortError(QSerialPort::SerialPortError error)
{
    if (!port_.isOpen())
        return;
    // A hung-up tty reads as end of file, which Qt calls a read error; a
    // write to it fails with EIO, which Qt calls a resource error.
    const bool gone = error == QSerialPort::ResourceError
        || ((error == QSerialPort::ReadError || error == QSerialPort::WriteError) && hungUp());
    if (!gone)
        return;
    if (inPortCall_)
        hangUpNoted_ = true;   // closed when Qt is back out of the call
    else
        portGone();
}

bool SerialLink::hungUp() const
{
    // A hung-up tty reports POLLHUP whatever it is asked, and for ever.
    pollfd p{int(port_.handle()), 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void SerialLink::lowerLines()
{
    if (!port_.isOpen())
        return;
    {
        PortCall call(*this);
        if (port_.bytesToWrite() > 0 && !hungUp())
            port_.waitForBytesWritten(int(ReplyTimeout.count()));
    }
    requestLine(LowerDtr);
    requestLine(LowerRts);
}

void SerialLink::requestLine(LineRequest request)
{
    if (!port_.isOpen())
        return;
    emit lineRequested(request);
    PortCall call(*this);
    bool done = false;
    switch (request) {
    case RaiseDtr: done = port_.setDataTerminalReady(true); break;
    case RaiseRts: done = port_.setRequestToSend(true); break;
    case LowerDtr: done = port_.setDataTerminalReady(false); break;
    case LowerRts: done = port_.setRequestToSend(false); break;
    }
    // A pseudo-terminal has no modem lines; the port works without them.
    qCDebug(lcSerial).noquote() << QMetaEnum::fromType<LineRequest>().valueToKey(request) << "on"
                                << quoted(device_) << (done ? "done" : "not supported: " + port_.errorString());
    port_.clearError();
}

std::optional<measure::MeasurementRecord> SerialLink::poll()
{
    const QDeadlineTimer pollEnd(ReplyTimeout);
    if (!port_.isOpen() && !reopenLostPort()) {
        sleepUntil(pollEnd);
        return std::nullopt;
    }
    const QDeadlineTimer replyEnd(ReplyTimeout);
    bool replied = false;
    {
        PortCall call(*this);
        if (hungUp()) {
            hangUpNoted_ = true;
        } else {
            // Whatever is still queued answers an earlier request; this poll wants its own.
            port_.clearError();
            port_.clear(QSerialPort::Input);
            port_.write("R", 1);
            replied = waitForReply(replyEnd);
            if (!replied && hungUp())
                hangUpNoted_ = true;
        }
    }
    // A hang-up seen in the call has closed the port by now. The poll still
    // takes its time, as it does with a counter that does not answer.
    if (!port_.isOpen()) {
        sleepUntil(replyEnd);
        return std::nullopt;
    }
    if (!replied)
        return std::nullopt;
    const QByteArray reply = port_.read(ReplySize);
    return measure::recordFromBytes(
        std::span(reinterpret_cast<const std::uint8_t *>(reply.constData()), std::size_t(reply.size())));
}

bool SerialLink::waitForReply(const QDeadlineTimer &deadline)
{
    // Exactly three: a longer reply is as wrong as a short one.
    while (port_.bytesAvailable() != ReplySize) {
        const int remaining = int(deadline.remainingTime());
        if (remaining <= 0)
            break;
        port_.clearError();
        if (!port_.waitForReadyRead(remaining) && port_.error() != QSerialPort::TimeoutError) {
            qCDebug(lcSerial).noquote() << "reply wait on" << quoted(device_) << "ended:" << port_.errorString();
            return false;
        }
    }
    qCDebug(lcSerial) << port_.bytesAvailable() << "bytes after the request";
    return port_.bytesAvailable() == ReplySize;
}

}  // namespace rs232
