#include "columns.h"

#include "time_axis.h"

#include <algorithm>
#include <cmath>

namespace plotter {

Survey survey(const rows::PlotSamples &samples)
{
    Survey s;
    s.polls = qint64(samples.size());
    if (samples.empty())
        return s;
    s.first = samples.time(0);
    s.last = samples.time(samples.size() - 1);
    // Enough gaps between polls, evenly taken, for a median at a fixed cost.
    const std::size_t stride = std::max<std::size_t>(1, samples.size() / 4096);
    std::vector<qint64> intervals;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const rows::PlotSample p = samples[i];
        if (p.ok) {
            s.low = s.readings ? std::min(s.low, p.frequencyHz) : p.frequencyHz;
            s.high = s.readings ? std::max(s.high, p.frequencyHz) : p.frequencyHz;
            ++s.readings;
        }
        if (i % stride == 0 && i + 1 < samples.size())
            intervals.push_back(samples.time(i + 1) - p.msecsSinceEpoch);
    }
    if (!intervals.empty()) {
        std::nth_element(intervals.begin(), intervals.begin() + qsizetype(intervals.size() / 2), intervals.end());
        s.typicalInterval = intervals[intervals.size() / 2];
    }
    return s;
}

int TimeScale::column(qint64 ms) const
{
    const auto c = qint64(std::floor(double(ms - low) / double(high - low) * columns));
    return int(std::clamp<qint64>(c, 0, columns - 1));
}

TimeScale timeScale(qint64 first, qint64 last, int columns)
{
    TimeScale scale;
    scale.columns = std::max(1, columns);
    scale.low = first;
    scale.high = last;
    if (scale.high - scale.low < 10 * Second) {
        const qint64 middle = (scale.low + scale.high) / 2;
        scale.low = middle - 5 * Second;
        scale.high = middle + 5 * Second;
    }
    const qint64 margin = (scale.high - scale.low) / 50;
    scale.low -= margin;
    scale.high += margin;
    return scale;
}

Columns reduce(const rows::PlotSamples &samples, const Survey &s, const TimeScale &scale)
{
    Columns r;
    r.columns.resize(std::size_t(scale.columns));
    // Longer than this between two readings is a pause in the polls.
    const qint64 pause = 3 * std::max<qint64>(s.typicalInterval, 1);
    int lastColumn = -1;
    qint64 lastTime = 0;
    bool failedSince = false;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const rows::PlotSample p = samples[i];
        const int c = scale.column(p.msecsSinceEpoch);
        Column &column = r.columns[std::size_t(c)];
        if (!p.ok) {
            ++column.failures;
            failedSince = true;
            r.failures = true;
            continue;
        }
        if (column.readings == 0) {
            column.low = column.high = p.frequencyHz;
            column.joinsPrevious = lastColumn >= 0
                                   && (c == lastColumn + 1 || (!failedSince && p.msecsSinceEpoch - lastTime <= pause));
        }
        column.low = std::min(column.low, p.frequencyHz);
        column.high = std::max(column.high, p.frequencyHz);
        column.sum += p.frequencyHz;
        ++column.readings;
        r.mostReadings = std::max(r.mostReadings, column.readings);
        r.spread = r.spread || column.low != column.high;
        lastColumn = c;
        lastTime = p.msecsSinceEpoch;
        failedSince = false;
    }
    return r;
}

}  // namespace plotter
