#include "serial_link.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QMetaEnum>
#include <QThread>

#include <span>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcSerial, "taravox.serial", QtWarningMsg)

namespace rs232 {

namespace {

QString openFailureHint(const QSerialPort &port, const QString &devicePath)
{
    if (port.error() != QSerialPort::PermissionError)
        return {};
    // The same error code covers "not allowed" and "another program holds it".
    if (::access(QFile::encodeName(devicePath).constData(), R_OK | W_OK) != 0)
        return QStringLiteral(" - add the user to the 'dialout' group (sudo adduser $USER dialout), "
                              "then log out and in again");
    return QStringLiteral(" - is another program using the port?");
}

}  // namespace

SerialLink::SerialLink(QObject *parent) : QObject(parent) {}

SerialLink::~SerialLink() = default;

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

bool SerialLink::open(const QString &devicePath)
{
    close();
    port_.setPortName(devicePath);
    port_.setBaudRate(QSerialPort::Baud1200);
    port_.setDataBits(QSerialPort::Data8);
    port_.setParity(QSerialPort::NoParity);
    port_.setStopBits(QSerialPort::OneStop);
    port_.setFlowControl(QSerialPort::NoFlowControl);
    if (!port_.open(QIODevice::ReadWrite)) {
        qCWarning(lcSerial).noquote() << QStringLiteral("cannot open %1: %2%3")
                                             .arg(devicePath, port_.errorString(), openFailureHint(port_, devicePath));
        return false;
    }
    device_ = devicePath;
    qCDebug(lcSerial).noquote() << "opened" << devicePath << "at 1200 8N1";
    requestLine(RaiseDtr);
    requestLine(RaiseRts);
    return true;
}

void SerialLink::close()
{
    if (!port_.isOpen())
        return;
    // Closing drops output still queued; the request byte is never worth losing.
    if (port_.bytesToWrite() > 0)
        port_.waitForBytesWritten(int(ReplyTimeout.count()));
    port_.close();
    qCDebug(lcSerial).noquote() << "closed" << device_;
    device_.clear();
}

bool SerialLink::isOpen() const
{
    return port_.isOpen();
}

void SerialLink::lowerLines()
{
    if (!port_.isOpen())
        return;
    if (port_.bytesToWrite() > 0)
        port_.waitForBytesWritten(int(ReplyTimeout.count()));
    requestLine(LowerDtr);
    requestLine(LowerRts);
}

void SerialLink::requestLine(LineRequest request)
{
    lineRequests_.append(request);
    bool done = false;
    switch (request) {
    case RaiseDtr: done = port_.setDataTerminalReady(true); break;
    case RaiseRts: done = port_.setRequestToSend(true); break;
    case LowerDtr: done = port_.setDataTerminalReady(false); break;
    case LowerRts: done = port_.setRequestToSend(false); break;
    }
    // A pseudo-terminal has no modem lines; the port works without them.
    qCDebug(lcSerial).noquote() << QMetaEnum::fromType<LineRequest>().valueToKey(request) << "on"
                                << device_ << (done ? "done" : "not supported: " + port_.errorString());
    port_.clearError();
}

std::optional<measure::MeasurementRecord> SerialLink::poll()
{
    if (!port_.isOpen()) {
        QThread::msleep(ReplyTimeout.count());
        return std::nullopt;
    }
    // Whatever is still queued answers an earlier request; this poll wants its own.
    port_.clearError();
    port_.clear(QSerialPort::Input);
    port_.write("R", 1);
    if (!waitForReply())
        return std::nullopt;
    const QByteArray reply = port_.read(ReplySize);
    return measure::recordFromBytes(
        std::span(reinterpret_cast<const std::uint8_t *>(reply.constData()), std::size_t(reply.size())));
}

bool SerialLink::waitForReply()
{
    const QDeadlineTimer deadline(ReplyTimeout);
    // Exactly three: a longer reply is as wrong as a short one.
    while (port_.bytesAvailable() != ReplySize) {
        const int remaining = int(deadline.remainingTime());
        if (remaining <= 0)
            break;
        port_.clearError();
        if (!port_.waitForReadyRead(remaining) && port_.error() != QSerialPort::TimeoutError) {
            qCDebug(lcSerial).noquote() << "reply wait on" << device_ << "ended:" << port_.errorString();
            return false;
        }
    }
    qCDebug(lcSerial) << port_.bytesAvailable() << "bytes after the request";
    return port_.bytesAvailable() == ReplySize;
}

}  // namespace rs232
