// The readings a plot is drawn from, and how the reader hands them to the
// program that draws it: CSV rows in the reader's own columns, found by name.
#pragma once

#include "rows.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <vector>

namespace reader {

struct PlotSample {
    qint64 msecsSinceEpoch = 0;   // when the poll ended, UTC
    std::int32_t frequencyHz = 0;
    bool ok = false;              // a failed poll is a gap in the line
};

QByteArray plotInput(const std::vector<PlotSample> &samples);

// From CSV with a header naming at least time, status and frequency_hz.
// False, with the line that could not be read in error, for anything else.
bool readPlotInput(const QByteArray &csv, std::vector<PlotSample> &samples, QString &error);

}  // namespace reader
