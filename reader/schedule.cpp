/*
 * Picks the slot to poll next, or ends the run at its duration.
 */
#include "schedule.h"

#include <algorithm>

namespace reader {

FixedRateSchedule::FixedRateSchedule(Clock::time_point start, std::chrono::milliseconds interval,
                                     std::optional<std::chrono::milliseconds> duration)
    : start_(start), interval_(interval), duration_(duration)
{
}

std::optional<qint64> FixedRateSchedule::nextSlot(qint64 done, Clock::time_point now) const
{
    const qint64 latestDue = now < start_ ? 0 : qint64((now - start_) / interval_);
    // With 1 s slots, done = 3 and now at 5.4 s give max(4, 5) = 5.
    const qint64 next = std::max(done + 1, latestDue);
    // A slot due exactly at the end is not polled: 10 s of 1 s slots are slots 0 to 9.
    if (duration_ && next * interval_ >= *duration_)
        return std::nullopt;
    return next;
}

}  // namespace reader
