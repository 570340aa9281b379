// When each poll is due: poll k at start + k x interval, so a slow poll does
// not push the later ones and a long run does not drift from the wall
// clock's seconds. The clock counts the time the machine spends suspended,
// so that a run's duration and its grid of slots hold across a night in
// suspend as they do across a day awake.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <optional>

namespace recorder {

// CLOCK_BOOTTIME: monotonic like steady_clock, but it goes on in suspend.
struct BootClock {
    using duration = std::chrono::nanoseconds;
    using rep = duration::rep;
    using period = duration::period;
    using time_point = std::chrono::time_point<BootClock>;
    static constexpr bool is_steady = true;
    static time_point now() noexcept;
};

class FixedRateSchedule {
public:
    using Clock = BootClock;

    // What to do at a moment: wait until `at` for slot `slot`, poll slot
    // `slot` now, or end the run.
    struct Decision {
        enum Action { Wait, Poll, End };
        Action action = End;
        qint64 slot = 0;
        Clock::time_point at{};
        bool operator==(const Decision &) const = default;
    };

    FixedRateSchedule(Clock::time_point start, std::chrono::milliseconds interval,
                      std::optional<std::chrono::milliseconds> duration = std::nullopt);

    Clock::time_point start() const { return start_; }
    Clock::time_point due(qint64 slot) const { return start_ + slot * interval_; }

    // The one place that decides which slot runs, asked when a poll is about
    // to start and when one has ended. After the poll of slot `lastPolled`
    // (none before the first), the next slot is the one after it, or, when
    // the process was held up past it (a suspended machine, a stopped
    // process, a poll that took longer than an interval), the latest slot
    // already due: slots that went by meanwhile are not made up, so one poll
    // follows a stall, never a burst. The run ends once the next slot would
    // start at or past the duration.
    Decision decide(std::optional<qint64> lastPolled, Clock::time_point now) const;

private:
    Clock::time_point start_;
    std::chrono::milliseconds interval_;
    std::optional<std::chrono::milliseconds> duration_;
};

}  // namespace recorder
