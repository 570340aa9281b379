// What each pixel column of the chart shows, worked out from the rows
// without a pixel: the lowest, highest and mean reading in it, its failed
// polls, and whether the line runs on into it from the column before.
#pragma once

#include "plot_samples.h"

#include <QtGlobal>

#include <cstdint>
#include <vector>

namespace plotter {

// What the rows come to as a whole: enough to lay the chart out and to
// write its subtitle.
struct Survey {
    qint64 polls = 0, readings = 0;
    qint64 first = 0, last = 0;
    std::int32_t low = 0, high = 0;
    qint64 typicalInterval = 0;   // the median time from one poll to the next
};

Survey survey(const rows::PlotSamples &samples);

// The chart's time range, cut into its pixel columns.
struct TimeScale {
    qint64 low = 0, high = 1;
    int columns = 1;

    // The column a time falls in; times outside the range go to the nearest end.
    int column(qint64 ms) const;
};

// The rows from first to last, with a margin of a 50th either side, and at
// least ten seconds: a short run sits in the middle of the chart.
TimeScale timeScale(qint64 first, qint64 last, int columns);

// What the samples in one pixel column come to.
struct Column {
    std::int32_t low = 0, high = 0;
    double sum = 0;
    std::int32_t readings = 0, failures = 0;
    // The line runs on from the previous column with readings: no failed
    // poll and no pause in the polls came between them.
    bool joinsPrevious = false;

    double mean() const { return sum / readings; }
};

struct Columns {
    std::vector<Column> columns;
    std::int32_t mostReadings = 0;   // in any one column
    bool spread = false;             // some column's readings differ
    bool failures = false;
};

// The samples, in time order, into the scale's columns.
Columns reduce(const rows::PlotSamples &samples, const Survey &s, const TimeScale &scale);

}  // namespace plotter
