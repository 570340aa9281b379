// A chart of one run that a person reads at a glance: frequency against
// time, however long the run. Each pixel column shows the spread of its
// readings as a light band and their mean as the line over it; a stretch
// without readings is a gap, and failed polls are marks along the bottom.
#pragma once

#include "columns.h"
#include "plot_samples.h"

#include <QSize>
#include <QString>

class QPainter;

namespace plotter {

struct PlotRun {
    QString title;        // "Taravox counter, serial /dev/ttyUSB0"; the time span follows it
    rows::PlotSamples samples;  // in time order
};

inline constexpr QSize PlotSize{1200, 600};

// Reading and reducing cost one pass over the samples each; drawing costs
// the same however many there are.
void paintPlot(QPainter &painter, const PlotRun &run);

// PNG or SVG by the file's extension; the file is replaced whole or not at
// all. False with one line naming what failed in error.
bool savePlot(const QString &path, const PlotRun &run, QString &error);

}  // namespace plotter
