// Drawing the plot at the end of a run. Qt Gui costs the reading process
// more memory than everything else it does together, even unused, so the
// drawing runs in taravox_plot, a program of its own, which the reading
// process starts only then and hands the readings on a pipe.
#pragma once

#include "plot_samples.h"

#include <QString>

namespace recorder {

// Where taravox_plot is: beside the reader, in a build tree as installed.
QString plotProgram();

// At the start, so that a run never records for hours to fail at its end:
// the plot's folder is there and can be written, and taravox_plot can be
// run. True when no plot is asked for (an empty path); false with one line
// naming what is wrong otherwise.
bool plotCanBeDrawn(const QString &path, QString &error);

// How the run ended. A termination signal that comes while the plot is
// drawn is the first or a second one: the first leaves the plot its time, a
// second stops the drawing at once.
enum class RunEnd { ByItself, BySignal };

// Draws the samples into path (PNG or SVG by its extension). False, with one
// line naming what failed in error; the drawing program's own errors go
// straight to standard error, and error is then empty.
bool requestPlot(const QString &path, const QString &title, const rows::PlotSamples &samples, RunEnd runEnd,
                 QString &error);

}  // namespace recorder
