/*
 * Picks a tick step for a time span, lists the ticks as UTC milliseconds, then words each one.
 * timeAxis fixes the step first, because the tick positions and the kind of label both follow from
 * it. timeLabel needs that same axis, since it looks at the step, the label kind and the tick
 * before.
 */
#include "time_axis.h"

#include <QDateTime>

#include <iterator>

namespace plotter {

namespace {

// Rounds down for times before 1970 too, where plain division would round toward zero: -1 with a
// step of 1000 gives -1000, not 0.
qint64 floorTo(qint64 v, qint64 step)
{
    return v >= 0 ? v / step * step : (v - step + 1) / step * step;
}

}  // namespace

QString utc(qint64 ms, const char *format)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QString::fromLatin1(format));
}

TimeAxis timeAxis(qint64 low, qint64 high)
{
    static constexpr qint64 steps[] = {Second,      2 * Second, 5 * Second,  10 * Second, 15 * Second, 30 * Second,
                                       Minute,      2 * Minute, 5 * Minute,  10 * Minute, 15 * Minute, 30 * Minute,
                                       Hour,        2 * Hour,   3 * Hour,    6 * Hour,    12 * Hour,   Day,
                                       2 * Day,     7 * Day,    14 * Day,    28 * Day};
    constexpr qint64 MostTicks = 7;
    TimeAxis axis;
    axis.step = steps[std::size(steps) - 1];
    for (qint64 s : steps) {
        if ((high - low) / s <= MostTicks) {
            axis.step = s;
            break;
        }
    }
    // Adding 28 days keeps the step a multiple of a week, so the ticks stay on Mondays.
    while ((high - low) / axis.step > MostTicks)
        axis.step += 28 * Day;
    // Weeks start on a Monday; 1970-01-05 was one.
    const qint64 origin = axis.step >= 7 * Day ? 4 * Day : 0;
    for (qint64 t = floorTo(low - origin, axis.step) + origin; t <= high; t += axis.step)
        if (t >= low)
            axis.ticks.push_back(t);
    if (axis.step >= Day)
        axis.labels = TimeLabels::Date;
    else if (!axis.ticks.empty() && floorTo(axis.ticks.front(), Day) != floorTo(axis.ticks.back(), Day))
        axis.labels = TimeLabels::DateAndClock;
    return axis;
}

QStringList timeLabel(const TimeAxis &axis, std::size_t tick)
{
    // tick must be a valid index, so an empty axis has none to pass.
    const qint64 t = axis.ticks[tick];
    if (axis.labels == TimeLabels::Date)
        return {utc(t, "yyyy-MM-dd")};
    const QString clock = utc(t, axis.step < Minute ? "HH:mm:ss" : "HH:mm");
    if (axis.labels == TimeLabels::Clock)
        return {clock};
    // The date under the first tick of each day.
    QStringList lines{clock};
    if (tick == 0 || floorTo(axis.ticks[tick - 1], Day) != floorTo(t, Day))
        lines << utc(t, "yyyy-MM-dd");
    return lines;
}

}  // namespace plotter
