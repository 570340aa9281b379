// The chart's time axis: where its ticks go and what they say, from the
// span it covers alone, so that it is the same on any page and in any zone
// (all of it is UTC).
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <cstddef>
#include <vector>

namespace plotter {

inline constexpr qint64 Second = 1000, Minute = 60 * Second, Hour = 60 * Minute, Day = 24 * Hour;

// Within one day the axis tells clock times, across days dates with times,
// across weeks dates.
enum class TimeLabels { Clock, DateAndClock, Date };

struct TimeAxis {
    qint64 step = Second;
    TimeLabels labels = TimeLabels::Clock;
    std::vector<qint64> ticks;   // milliseconds since the epoch, within the span
};

// At most seven steps of a round length over [low, high]; weeks start on a
// Monday.
TimeAxis timeAxis(qint64 low, qint64 high);

// What the tick says, a line or two: a clock time, with the date under the
// first tick of each day when the axis runs across days; or a date.
QStringList timeLabel(const TimeAxis &axis, std::size_t tick);

// ms as UTC in a QDateTime format.
QString utc(qint64 ms, const char *format);

}  // namespace plotter
