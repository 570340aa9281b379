// The RS-232 link to the counter: one port, 1200 baud 8N1 without flow
// control, and the request/reply exchange of one poll. It knows nothing of
// the window; the window decides when to open, poll and close.
#pragma once

#include "measurement.h"

#include <QList>
#include <QLoggingCategory>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <chrono>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcSerial)   // "taravox.serial": open failures warn, the rest is debug

namespace rs232 {

class SerialLink : public QObject {
    Q_OBJECT
public:
    // What the link asked of the modem control lines, in order. On a
    // pseudo-terminal the requests cannot take effect, but they are still made.
    enum LineRequest { RaiseDtr, RaiseRts, LowerDtr, LowerRts };
    Q_ENUM(LineRequest)

    static constexpr std::chrono::milliseconds ReplyTimeout{600};
    static constexpr qint64 ReplySize = 3;

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override;

    // "COM1:" is /dev/ttyS0 and "COM2:" /dev/ttyS1 unless TARAVOX_COM1 or
    // TARAVOX_COM2 names another device (a USB adapter, a by-id link, a pty).
    static QString devicePath(const QString &portName);

    // Opens the device exclusively, sets the line up and raises DTR, then RTS.
    // A failure leaves the link closed and is reported once on taravox.serial.
    bool open(const QString &devicePath);
    void close();
    bool isOpen() const;
    QString device() const { return device_; }   // as given to open()

    // DTR, then RTS, down; only on an open port.
    void lowerLines();

    // Sends "R" and waits up to 600 ms, blocking, for exactly three bytes.
    // None when the reply is missing, short or long, or the port is not open
    // (the wait is then served anyway, so a missing port reads like a silent one).
    std::optional<measure::MeasurementRecord> poll();

    const QList<LineRequest> &lineRequests() const { return lineRequests_; }

private:
    void requestLine(LineRequest request);
    bool waitForReply();

    QSerialPort port_;
    QString device_;
    QList<LineRequest> lineRequests_;
};

}  // namespace rs232
