// The readings a plot is drawn from, kept at a fixed cost a poll, and the
// CSV the recorder hands to the drawing program.
#pragma once

#include "row_parser.h"

#include <QByteArray>
#include <QtGlobal>

#include <cstdint>
#include <deque>

namespace rows {

// One sample per poll at a fixed cost: a time and a frequency, with a failed
// poll's frequency marked as none. Stored in small pieces, so that a long
// run never copies what it holds to grow.
class PlotSamples {
public:
    static constexpr std::size_t BytesPerPoll = sizeof(qint64) + sizeof(std::int32_t);

    void add(const PlotSample &sample);
    std::size_t size() const { return times_.size(); }
    bool empty() const { return times_.empty(); }
    PlotSample operator[](std::size_t i) const
    {
        return {times_[i], hz_[i] == Failed ? 0 : hz_[i], hz_[i] != Failed};
    }
    qint64 time(std::size_t i) const { return times_[i]; }

private:
    // Far outside any reading of the counter.
    static constexpr std::int32_t Failed = INT32_MIN;
    std::deque<qint64> times_;
    std::deque<std::int32_t> hz_;
};

// The CSV the drawing program reads: a header, then one row for each of
// samples[from, to).
QByteArray plotInputHeader();
QByteArray plotInputRows(const PlotSamples &samples, std::size_t from, std::size_t to);

}  // namespace rows
