// A single-shot timer on the schedule's own clock. QTimer counts on
// CLOCK_MONOTONIC, which stands still while the machine is suspended: a wait
// of an hour begun before a night in suspend would end an hour after the
// resume, and the slots due meanwhile, or the end of -t, would be found out
// that much late. This one waits for a moment of CLOCK_BOOTTIME, so it comes
// at the resume when its moment went by in suspend.
#pragma once

#include "schedule.h"

#include <QObject>
#include <QString>

class QSocketNotifier;

namespace recorder {

class BootTimer : public QObject {
    Q_OBJECT
public:
    explicit BootTimer(QObject *parent = nullptr);
    ~BootTimer() override;

    // False when the system gave no timer (too many open files); error() says why.
    bool isValid() const { return fd_ >= 0; }
    const QString &error() const { return error_; }

    // Fires once at `at`, or as soon as the event loop runs if that has
    // passed; a later start() replaces the earlier one.
    void start(BootClock::time_point at);
    void stop();

Q_SIGNALS:
    void timeout();

private:
    void expire();

    int fd_ = -1;
    QString error_;
    QSocketNotifier *notifier_ = nullptr;
};

}  // namespace recorder
