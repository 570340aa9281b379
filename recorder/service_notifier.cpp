#include "service_notifier.h"

#include <systemd/sd-daemon.h>

#include <algorithm>

namespace recorder {

namespace {

void notify(const QString &state)
{
    ::sd_notify(0, state.toUtf8().constData());
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent), interval_(interval)
{
    uint64_t usec = 0;
    if (::sd_watchdog_enabled(0, &usec) > 0 && usec > 0)
        watchdog_ = std::chrono::microseconds(usec);
    if (!isWatched())
        return;
    // A poll keeps the watchdog fed by itself when the polls come at least
    // twice a period; a longer interval needs this timer in between. It runs
    // on the same event loop as the polls, so a loop that hangs starves it.
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2);
    keepAliveTimer_.setInterval(std::max(half, std::chrono::milliseconds(1)));
    connect(&keepAliveTimer_, &QTimer::timeout, this, &ServiceNotifier::keepAlive);
}

void ServiceNotifier::pollingBegan()
{
    if (std::exchange(ready_, true))
        return;
    lastPoll_ = std::chrono::steady_clock::now();
    notify(QStringLiteral("READY=1"));
    if (isWatched())
        keepAliveTimer_.start();
}

void ServiceNotifier::polled(const QString &reading, QDate utcDate)
{
    lastPoll_ = std::chrono::steady_clock::now();
    if (utcDate != today_) {
        today_ = utcDate;
        rowsToday_ = 0;
    }
    ++rowsToday_;
    notify(QStringLiteral("STATUS=%1\nWATCHDOG=1").arg(statusText(reading)));
}

void ServiceNotifier::stopping()
{
    if (std::exchange(stopping_, true))
        return;
    keepAliveTimer_.stop();
    notify(QStringLiteral("STOPPING=1"));
}

QString ServiceNotifier::statusText(const QString &reading) const
{
    return QStringLiteral("last %1, %2 %3 today")
        .arg(reading)
        .arg(rowsToday_)
        .arg(rowsToday_ == 1 ? QStringLiteral("row") : QStringLiteral("rows"));
}

void ServiceNotifier::keepAlive()
{
    // Only while the polls keep coming: a poll is due every interval and
    // takes at most a second, so one missing for longer means the loop runs
    // but the polls have stopped, which is what the watchdog is there for.
    const auto sinceLastPoll = std::chrono::steady_clock::now() - lastPoll_;
    if (sinceLastPoll <= interval_ + std::chrono::seconds(2))
        notify(QStringLiteral("WATCHDOG=1"));
}

}  // namespace recorder
