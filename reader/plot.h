// A chart of one run that a person reads at a glance: frequency against
// time, failed polls as gaps in the line and marks along the bottom.
#pragma once

#include "plot_data.h"

#include <QSize>
#include <QString>

#include <vector>

class QPainter;

namespace reader {

struct PlotRun {
    QString linkName;   // "USB", "serial /dev/ttyUSB0"
    std::vector<PlotSample> samples;
};

inline constexpr QSize PlotSize{1200, 600};

void paintPlot(QPainter &painter, const PlotRun &run);

// PNG or SVG by the file's extension; the file is replaced whole or not at
// all. False with one line naming what failed in error.
bool savePlot(const QString &path, const PlotRun &run, QString &error);

}  // namespace reader
