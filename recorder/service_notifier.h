// What the reader tells systemd when it runs as a service (Type=notify):
// ready once the outputs are open and polling has begun, after each poll a
// status line that `systemctl status` shows, the watchdog's keep-alive from
// the poll loop, and that it is stopping. Outside systemd (no NOTIFY_SOCKET)
// every call does nothing.
#pragma once

#include <QDate>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>

namespace recorder {

class ServiceNotifier : public QObject {
    Q_OBJECT
public:
    // interval: the polls' own, which the keep-alive's check goes by.
    explicit ServiceNotifier(std::chrono::milliseconds interval, QObject *parent = nullptr);

    bool isWatched() const { return watchdog_.count() > 0; }
    // Whether the polls alone come too seldom to feed the watchdog.
    bool needsKeepAlive() const;

    // The first poll has run: READY=1, once.
    void pollingBegan();
    // After each poll whose row was written: the reading as the reader shows
    // it ("49 380 Hz", or the failure) and the row's day, UTC, which the
    // rows of the day are counted by. Sends the status and WATCHDOG=1.
    void polled(const QString &reading, QDate utcDate);
    // STOPPING=1, once.
    void stopping();

    qint64 rowsToday() const { return rowsToday_; }
    // "last 49 380 Hz, 1234 rows today"
    QString statusText(const QString &reading) const;

private:
    void keepAlive();

    std::chrono::milliseconds interval_;
    std::chrono::microseconds watchdog_{0};
    QTimer keepAliveTimer_;
    std::chrono::steady_clock::time_point lastPoll_;
    QDate today_;
    qint64 rowsToday_ = 0;
    bool ready_ = false;
    bool stopping_ = false;
};

}  // namespace recorder
