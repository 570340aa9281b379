// The RS-232 link to the counter: one port, 1200 baud 8N1 without flow
// control, and the request/reply exchange of one poll. It knows nothing of
// the window; the window decides when to open, poll and close.
#pragma once

#include "measurement.h"

#include <QLoggingCategory>
#include <QDeadlineTimer>
#include <QObject>
#include <QSerialPort>
#include <QString>

#include <chrono>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcSerial)   // "taravox.serial": open failures and a port's loss and return warn, the rest is debug

namespace rs232 {

class SerialLink : public QObject {
    Q_OBJECT
public:
    // What the link asks of the modem control lines; see lineRequested().
    enum LineRequest { RaiseDtr, RaiseRts, LowerDtr, LowerRts };
    Q_ENUM(LineRequest)

    static constexpr std::chrono::milliseconds ReplyTimeout{600};
    static constexpr qint64 ReplySize = 3;

    explicit SerialLink(QObject *parent = nullptr);
    ~SerialLink() override;

    // "COM1:" is /dev/ttyS0 and "COM2:" /dev/ttyS1 unless TARAVOX_COM1 or
    // TARAVOX_COM2 names another device (a USB adapter, a by-id link, a pty).
    static QString devicePath(const QString &portName);

    // How open() tells of a failure: as a warning on taravox.serial, or
    // only in openError(), for a caller that says it in its own words.
    enum class OnFailure { Warn, Keep };

    // Opens the device exclusively, sets the line up and raises DTR, then RTS.
    // Links are followed first, so the lock file other serial programs look
    // for names the real device. A failure leaves the link closed and is
    // told once.
    bool open(const QString &devicePath, OnFailure onFailure = OnFailure::Warn);
    // Why the last open() failed: "cannot open "/dev/ttyS0": Permission denied".
    const QString &openError() const { return openError_; }
    // Also forgets a port that was lost: only open() brings the link back then.
    void close();
    bool isOpen() const;
    // The path as given to open(), while the port is open or lost; else empty.
    QString device() const { return device_; }

    // True once the open port went away (a USB adapter pulled out, the far
    // end of a pseudo-terminal closed): the link has closed it, and the next
    // poll tries to open the same path again.
    bool isLost() const { return lost_; }

    // DTR, then RTS, down; only on an open port.
    void lowerLines();

    // Sends "R" and waits up to 600 ms, blocking, for exactly three bytes.
    // None when the reply is missing, short or long, or the port is not open
    // (the wait is then served anyway, so a missing port reads like a silent
    // one). A lost port is first opened again, once, quietly; when that
    // works the poll goes on as on a port that never went away.
    std::optional<measure::MeasurementRecord> poll();

Q_SIGNALS:
    // The open port went away and the link closed it; device() names it.
    void portLost(const QString &device);
    // A poll opened the lost port again.
    void portBack(const QString &device);
    // Each request of a modem line, as it is made. A pseudo-terminal has no
    // modem lines to show what was asked, so this is how it can be seen.
    void lineRequested(rs232::SerialLink::LineRequest request);

private:
    // Marks a stretch of our own calls into Qt Serial Port; see inPortCall_.
    class PortCall {
    public:
        explicit PortCall(SerialLink &link);
        ~PortCall();
        PortCall(const PortCall &) = delete;
        PortCall &operator=(const PortCall &) = delete;

    private:
        SerialLink &link_;
        bool outermost_;
    };

    bool openPort(const QString &devicePath, bool quietly);
    bool reopenLostPort();
    void portGone();
    void onPortError(QSerialPort::SerialPortError error);
    bool hungUp() const;
    void requestLine(LineRequest request);
    bool waitForReply(const QDeadlineTimer &deadline);

    QSerialPort port_;
    QString device_;
    QString openError_;
    bool lost_ = false;
    // Set while a call of ours is inside Qt Serial Port: a hang-up Qt reports
    // then is only noted, and the call closes the port once Qt is done with it.
    bool inPortCall_ = false;
    bool hangUpNoted_ = false;
};

}  // namespace rs232
