/*
 * Reduces a run of polls to figures for each pixel column in a single pass, without keeping the
 * rows. timeScale() sets the range, add() files each poll under its column and notes what came
 * before a column's first reading, and finish() settles which columns join once the median
 * interval is known. finish() moves the result out, so it is called once, after the last add().
 */
#include "columns.h"

#include "time_axis.h"

#include <algorithm>
#include <cmath>

namespace plotter {

int TimeScale::column(qint64 ms) const
{
    // With low 0, high 10000 and 100 columns, 2550 ms gives 25.5 and so column 25; high itself
    // gives 100, clamped to 99.
    const auto c = qint64(std::floor(double(ms - low) / double(high - low) * columns));
    return int(std::clamp<qint64>(c, 0, columns - 1));
}

TimeScale timeScale(qint64 first, qint64 last, int columns)
{
    TimeScale scale;
    scale.columns = std::max(1, columns);
    scale.low = first;
    scale.high = last;
    // A run from 0 to 4000 ms becomes -3000 to 7000, then -3200 to 7200 with the margin. A single
    // poll also gets a range this way, so column() does not divide by zero.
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

// 20000 rows give a stride of 4, so every fourth interval is kept.
Reducer::Reducer(const TimeScale &scale, qint64 rows)
    : scale_(scale), stride_(std::max<std::size_t>(1, std::size_t(std::max<qint64>(rows, 0)) / 4096))
{
    r_.columns.columns.resize(std::size_t(scale.columns));
    before_.resize(std::size_t(scale.columns));
}

void Reducer::add(const rows::PlotSample &p)
{
    Survey &s = r_.survey;
    // Enough gaps between polls, evenly taken, for a median at a fixed cost.
    if (s.polls > 0 && std::size_t(s.polls - 1) % stride_ == 0)
        intervals_.push_back(p.msecsSinceEpoch - previousTime_);
    s.first = s.polls ? s.first : p.msecsSinceEpoch;
    s.last = p.msecsSinceEpoch;
    ++s.polls;
    previousTime_ = p.msecsSinceEpoch;
    const int c = scale_.column(p.msecsSinceEpoch);
    if (p.ok) {
        addReading(p, c);
        return;
    }
    ++r_.columns.columns[std::size_t(c)].failures;
    r_.columns.failures = true;
    failedSince_ = true;
}

void Reducer::addReading(const rows::PlotSample &p, int c)
{
    Survey &s = r_.survey;
    s.low = s.readings ? std::min(s.low, p.frequencyHz) : p.frequencyHz;
    s.high = s.readings ? std::max(s.high, p.frequencyHz) : p.frequencyHz;
    ++s.readings;
    Column &column = r_.columns.columns[std::size_t(c)];
    if (column.readings == 0) {
        column.low = column.high = p.frequencyHz;
        // For the very first reading lastColumn_ is still -1, which finish() takes as nothing to
        // join.
        before_[std::size_t(c)] = {lastColumn_, p.msecsSinceEpoch - lastReading_, failedSince_};
    }
    column.low = std::min(column.low, p.frequencyHz);
    column.high = std::max(column.high, p.frequencyHz);
    column.sum += p.frequencyHz;
    ++column.readings;
    r_.columns.mostReadings = std::max(r_.columns.mostReadings, column.readings);
    r_.columns.spread = r_.columns.spread || column.low != column.high;
    lastColumn_ = c;
    lastReading_ = p.msecsSinceEpoch;
    failedSince_ = false;
}

Reduction Reducer::finish()
{
    if (!intervals_.empty()) {
        std::nth_element(intervals_.begin(), intervals_.begin() + qsizetype(intervals_.size() / 2), intervals_.end());
        r_.survey.typicalInterval = intervals_[intervals_.size() / 2];
    }
    // Longer than this between two readings is a pause in the polls.
    const qint64 pause = 3 * std::max<qint64>(r_.survey.typicalInterval, 1);
    // At a typical interval of 1000 ms, columns 4 and 9 join across 2500 ms without a failed poll,
    // but not across 3500; columns 4 and 5 join regardless.
    for (std::size_t c = 0; c < before_.size(); ++c) {
        const Before &b = before_[c];
        r_.columns.columns[c].joinsPrevious =
            r_.columns.columns[c].readings > 0 && b.column >= 0
            && (std::size_t(b.column) + 1 == c || (!b.failed && b.interval <= pause));
    }
    return std::move(r_);
}

}  // namespace plotter
