// Drawing the plot at the end of a run. Qt Gui costs the reading process
// more memory than everything else it does together, even unused, so the
// drawing runs in a program of its own, taravox_read_plot, which the reading
// process starts only then.
#pragma once

#include "plot_data.h"

#include <QString>

#include <vector>

namespace reader {

// Where taravox_read_plot is: beside the reader in a build tree, in the
// installed libexec folder otherwise.
QString plotProgram();

// Draws the samples into path (PNG or SVG by its extension). False, with one
// line naming what failed in error; the drawing program's own errors go
// straight to standard error.
bool requestPlot(const QString &path, const QString &linkName, const std::vector<PlotSample> &samples,
                 QString &error);

}  // namespace reader
