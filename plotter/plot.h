// A chart of one run that a person reads at a glance: frequency against
// time, however long the run. Each pixel column shows the spread of its
// readings as a light band and their mean as the line over it; a stretch
// without readings is a gap, and failed polls are marks along the bottom.
#pragma once

#include "columns.h"
#include "time_axis.h"

#include <QRectF>
#include <QSize>
#include <QString>

#include <vector>

class QPainter;

namespace plotter {

inline constexpr QSize PlotSize{1200, 600};

// Where everything goes on the page, and the scales of both axes.
struct Chart {
    QRectF page{QPointF(0, 0), QSizeF(PlotSize)};
    QRectF area;
    TimeScale time;
    double yLow = 0, yHigh = 1;
    std::vector<double> yTicks;
    qreal labelWidth = 0;
    TimeAxis timeTicks;

    qreal x(qint64 ms) const
    {
        return area.left() + area.width() * double(ms - time.low) / double(time.high - time.low);
    }
    qreal y(double hz) const { return area.bottom() - area.height() * (hz - yLow) / (yHigh - yLow); }
    qreal columnLeft(int c) const { return area.left() + c; }
};

// The page laid out for rows that span what the survey says: their times
// and the range of their readings.
Chart layOut(const Survey &span);

struct PlotRun {
    QString title;   // "Taravox counter, serial /dev/ttyUSB0"; the time span follows it
    Reduction reduction;
};

// Drawing costs the same however many rows there were: it draws columns.
void paintPlot(QPainter &painter, const Chart &chart, const PlotRun &run);

// PNG or SVG by the file's extension; the file is replaced whole or not at
// all. False with one line naming what failed in error.
bool savePlot(const QString &path, const Chart &chart, const PlotRun &run, QString &error);

}  // namespace plotter
