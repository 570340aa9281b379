// When each poll is due: poll k at start + k x interval on the monotonic
// clock, so a slow poll does not push the later ones and a long run does not
// drift from the wall clock's seconds.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <optional>

namespace reader {

class FixedRateSchedule {
public:
    using Clock = std::chrono::steady_clock;

    FixedRateSchedule(Clock::time_point start, std::chrono::milliseconds interval,
                      std::optional<std::chrono::milliseconds> duration = std::nullopt);

    Clock::time_point start() const { return start_; }
    Clock::time_point due(qint64 slot) const { return start_ + slot * interval_; }

    // The slot that follows the poll of slot `done`, which ended at `now`:
    // the next one, or, when the process was held up past it by a whole
    // interval or more (a suspended machine, a stopped process), the latest
    // one already due. Slots that went by meanwhile are not made up. None
    // once the next slot would start past the duration.
    std::optional<qint64> nextSlot(qint64 done, Clock::time_point now) const;

private:
    Clock::time_point start_;
    std::chrono::milliseconds interval_;
    std::optional<std::chrono::milliseconds> duration_;
};

}  // namespace reader
