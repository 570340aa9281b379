/*
 * Wraps a Linux timerfd in a Qt signal: start() and stop() set the descriptor, and a notifier
 * calls expire() from the event loop when it becomes readable. Without a descriptor both calls
 * silently do nothing, so isValid() has to be checked first.
 */
#include "boot_timer.h"

#include <QSocketNotifier>

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdint>

namespace recorder {

namespace {

itimerspec onceAt(BootClock::time_point at)
{
    using namespace std::chrono;
    const nanoseconds since = at.time_since_epoch();
    itimerspec expiry{};
    // An absolute time of zero would disarm the timer instead.
    const nanoseconds when = std::max(since, nanoseconds(1));
    // The two fields split the time: 12.5 s becomes 12 and 500000000. it_interval stays zero, so
    // the timer fires once.
    expiry.it_value.tv_sec = duration_cast<seconds>(when).count();
    expiry.it_value.tv_nsec = (when % seconds(1)).count();
    return expiry;
}

}  // namespace

BootTimer::BootTimer(QObject *parent) : QObject(parent)
{
    fd_ = ::timerfd_create(CLOCK_BOOTTIME, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ < 0) {
        error_ = QString::fromLocal8Bit(std::strerror(errno));
        return;
    }
    notifier_ = new QSocketNotifier(fd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &BootTimer::expire);
}

BootTimer::~BootTimer()
{
    // The notifier goes first, so that it is not left watching a closed descriptor.
    delete notifier_;
    if (fd_ >= 0)
        ::close(fd_);
}

void BootTimer::start(BootClock::time_point at)
{
    if (fd_ < 0)
        return;
    const itimerspec expiry = onceAt(at);
    ::timerfd_settime(fd_, TFD_TIMER_ABSTIME, &expiry, nullptr);
}

void BootTimer::stop()
{
    if (fd_ < 0)
        return;
    const itimerspec disarmed{};
    ::timerfd_settime(fd_, 0, &disarmed, nullptr);
    // An expiry already waiting to be read is dropped with it.
    std::uint64_t expirations = 0;
    [[maybe_unused]] const ssize_t k = ::read(fd_, &expirations, sizeof expirations);
}

void BootTimer::expire()
{
    std::uint64_t expirations = 0;
    // If stop() has dropped the expiry since the notifier woke, the read gets nothing and no
    // timeout() is emitted.
    if (::read(fd_, &expirations, sizeof expirations) == sizeof expirations)
        Q_EMIT timeout();
}

}  // namespace recorder
