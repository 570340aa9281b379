/*
 * Turns a clock reading into a slot on a fixed grid, keeping no progress itself, so the caller
 * must pass back the last slot polled.
 */
#include "schedule.h"

#include <algorithm>

#include <time.h>

namespace recorder {

BootClock::time_point BootClock::now() noexcept
{
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
}

FixedRateSchedule::FixedRateSchedule(Clock::time_point start, std::chrono::milliseconds interval,
                                     std::optional<std::chrono::milliseconds> duration)
    : start_(start), interval_(interval), duration_(duration)
{
}

FixedRateSchedule::Decision FixedRateSchedule::decide(std::optional<qint64> lastPolled, Clock::time_point now) const
{
    const qint64 latestDue = now < start_ ? 0 : qint64((now - start_) / interval_);
    // At 1 s intervals with slot 3 polled, 3.2 s gives slot 4 and a wait, while 7.4 s gives slot 7
    // at once.
    const qint64 slot = std::max(lastPolled ? *lastPolled + 1 : 0, latestDue);
    if (duration_ && slot * interval_ >= *duration_)
        return {Decision::End, slot, due(slot)};
    if (now < due(slot))
        return {Decision::Wait, slot, due(slot)};
    return {Decision::Poll, slot, due(slot)};
}

}  // namespace recorder
