/*
 * Draws the frequency chart and saves it as SVG or PNG. layOut() turns the survey of a run into a
 * Chart with its axes, plot area and time scale; paintPlot() draws the reduced columns on it;
 * savePlot() renders that into memory and passes the bytes to replaceFile(). The layout has to
 * come before the reduction, because the number of pixel columns depends on how wide the value
 * labels are. What is painted later covers what came earlier, so the grid goes first and the
 * failure marks go over the line.
 */
#include "plot.h"

#include "picture_file.h"
#include "rows.h"
#include "time_axis.h"

#include <QBuffer>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>

namespace plotter {

namespace {

const QColor Ink(0x20, 0x20, 0x20);
const QColor Faint(0x70, 0x70, 0x70);
const QColor Grid(0xe4, 0xe4, 0xe4);
const QColor Line(0x1f, 0x5f, 0xbf);
const QColor Band(0xb4, 0xcc, 0xf0);
const QColor Failure(0xd0, 0x30, 0x30);
const QColor FewFailures(0xf0, 0xb8, 0xb8);

// Up to this many readings each one is marked on the line.
constexpr qint64 FewReadings = 120;
// Shades of the failure marks, from a failed poll among many to all failed.
constexpr int FailureShades = 6;

// Sized in pixels, not points, so that text takes the same room in layOut()'s measurements, the
// PNG and the SVG, whatever their resolution.
QFont font(qreal pixels, bool bold = false)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setStyleHint(QFont::SansSerif);
    f.setPixelSize(int(pixels));
    f.setBold(bold);
    return f;
}

// 1, 2 or 5 times a power of ten, the smallest giving at most `most` steps.
double niceStep(double span, int most)
{
    // A span of 10 in at most 6 steps gives 1.67 and so a step of 2; a span of 50 gives 8.33 and
    // so 10. The span must be above zero for the logarithm.
    const double raw = span / most;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    // Reached should rounding leave raw just above ten times the power.
    return 10 * power;
}

}  // namespace

Chart layOut(const Survey &s)
{
    Chart chart;
    // The value axis: at least 10 Hz tall, so a steady reading is a flat line
    // in the middle rather than a range made of rounding.
    chart.yLow = s.low;
    chart.yHigh = s.high;
    // A steady 1000 Hz gets a pad of 5 and an axis from 995 to 1005. Readings 100 Hz apart get 8
    // Hz either side, as the second term is then negative. Without readings the axis runs from -5
    // to 5.
    const double pad = std::max((chart.yHigh - chart.yLow) * 0.08, (10 - (chart.yHigh - chart.yLow)) / 2);
    if (pad > 0) {
        chart.yLow -= pad;
        chart.yHigh += pad;
    }
    const double yStep = std::max(1.0, niceStep(chart.yHigh - chart.yLow, 6));
    // Ticks are multiples of the step, starting with the first inside the axis: from 995 with a
    // step of 2, that is 996.
    for (double v = std::ceil(chart.yLow / yStep) * yStep; v <= chart.yHigh; v += yStep)
        chart.yTicks.push_back(v);
    // The widest label decides where the area begins, so the labels are measured first, in the
    // font and with the rounding paintAxes() uses.
    const QFontMetricsF tickMetrics(font(13));
    for (double v : chart.yTicks)
        chart.labelWidth = std::max(chart.labelWidth,
                                    tickMetrics.horizontalAdvance(rows::groupDigits(qint64(std::llround(v)))));
    // These margins hold the text painted around the area: the subtitle's box ends at 64, above
    // the top edge at 80, and the time axis title ends 66 below the bottom edge, within the 78
    // left there. Moving either text means checking these numbers.
    chart.area = QRectF(QPointF(24 + 26 + chart.labelWidth + 10, 80),
                        QPointF(chart.page.width() - 30, chart.page.height() - 78));
    // Whole pixel columns, so that each column's readings fill one.
    chart.area.setLeft(std::ceil(chart.area.left()));

    // One column for each pixel of the width. The Reducer needs this same scale, or its columns
    // would not line up with the ticks and the area.
    chart.time = timeScale(s.first, s.last, int(chart.area.width()));
    chart.timeTicks = timeAxis(chart.time.low, chart.time.high);
    return chart;
}

namespace {

QString titleSpan(qint64 first, qint64 last)
{
    // Compares whole days since the epoch, which are UTC dates like those printed; a run across
    // midnight shows the date twice.
    const bool sameDay = first / Day == last / Day;
    return QStringLiteral("%1 to %2 UTC")
        .arg(utc(first, "yyyy-MM-dd HH:mm:ss"), utc(last, sameDay ? "HH:mm:ss" : "yyyy-MM-dd HH:mm:ss"));
}

void paintTitle(QPainter &p, const Chart &chart, const PlotRun &run, const Survey &s)
{
    const qreal width = chart.page.width() - 48;
    p.setPen(Ink);
    p.setFont(font(20, true));
    // A long port path gives way in its middle; the span always shows whole.
    const QString span = QStringLiteral(": ") + titleSpan(s.first, s.last);
    const QFontMetricsF metrics(p.font());
    const QString name = metrics.elidedText(run.title, Qt::ElideMiddle, width - metrics.horizontalAdvance(span));
    p.drawText(QRectF(24, 14, width, 28), Qt::AlignLeft | Qt::AlignVCenter, name + span);

    QString subtitle = QStringLiteral("%1 polls over %2: %3 ok, %4 failed")
                           .arg(s.polls)
                           .arg(rows::spanText(s.last - s.first))
                           .arg(s.readings)
                           .arg(s.polls - s.readings);
    // Without readings low and high are still zero and would pass for a measured frequency.
    if (s.readings)
        subtitle += QStringLiteral("; from %1 Hz to %2 Hz").arg(rows::groupDigits(s.low), rows::groupDigits(s.high));
    p.setFont(font(14));
    p.setPen(Faint);
    p.drawText(QRectF(24, 44, width, 20), Qt::AlignLeft | Qt::AlignVCenter, subtitle);
}

void paintAxes(QPainter &p, const Chart &chart, bool noReadings)
{
    const QRectF &area = chart.area;
    p.setFont(font(13));
    for (double v : chart.yTicks) {
        const qreal y = chart.y(v);
        p.setPen(QPen(Grid, 1));
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        p.setPen(Ink);
        p.drawText(QRectF(area.left() - 10 - chart.labelWidth, y - 10, chart.labelWidth, 20),
                   Qt::AlignRight | Qt::AlignVCenter, rows::groupDigits(qint64(std::llround(v))));
    }
    for (std::size_t i = 0; i < chart.timeTicks.ticks.size(); ++i) {
        const qreal x = chart.x(chart.timeTicks.ticks[i]);
        p.setPen(QPen(Grid, 1));
        p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        p.setPen(Ink);
        // Each further line of a label sits 16 pixels lower; the second ends 40 below the area,
        // just clear of the axis title at 44.
        const QStringList lines = timeLabel(chart.timeTicks, i);
        for (qsizetype l = 0; l < lines.size(); ++l)
            p.drawText(QRectF(x - 60, area.bottom() + 6 + 16 * l, 120, 18), Qt::AlignHCenter | Qt::AlignTop,
                       lines[l]);
    }
    // Drawn after the grid, so that the frame covers the ends of its lines.
    p.setPen(QPen(Faint, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRect(area);

    p.setFont(font(14));
    p.setPen(Ink);
    p.drawText(QRectF(area.left(), area.bottom() + 44, area.width(), 22), Qt::AlignHCenter | Qt::AlignTop,
               QStringLiteral("time (UTC)"));
    // After the turn the painter's x axis runs up the page, so the text box is as wide as the area
    // is tall, centred on the new origin. restore() undoes the turn for the text that follows.
    p.save();
    p.translate(24 + 9, area.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-area.height() / 2, -11, area.height(), 22), Qt::AlignCenter, QStringLiteral("frequency (Hz)"));
    p.restore();

    if (noReadings) {
        p.setFont(font(18));
        p.setPen(Faint);
        p.drawText(area, Qt::AlignCenter, QStringLiteral("no readings"));
    }
}

// The range of each column's readings, one shape for each run of
// neighbouring columns that have readings.
void paintBand(QPainter &p, const Chart &chart, const Columns &r)
{
    QPainterPath band;
    const int n = int(r.columns.size());
    for (int c = 0; c < n;) {
        if (r.columns[std::size_t(c)].readings == 0) {
            ++c;
            continue;
        }
        // Readings in columns 3, 4 and 7 make two shapes, one over columns 3 and 4 and one over 7.
        int end = c;
        while (end < n && r.columns[std::size_t(end)].readings > 0)
            ++end;
        QPolygonF shape;
        // The outline runs right along the highs and back left along the lows. Two points for each
        // column, at its edges, make steps instead of slopes, so a column's range does not spread
        // into its neighbour. A column whose readings are all equal has no height and shows
        // nothing.
        for (int i = c; i < end; ++i) {
            const qreal top = chart.y(r.columns[std::size_t(i)].high);
            shape << QPointF(chart.columnLeft(i), top) << QPointF(chart.columnLeft(i + 1), top);
        }
        for (int i = end - 1; i >= c; --i) {
            const qreal bottom = chart.y(r.columns[std::size_t(i)].low);
            shape << QPointF(chart.columnLeft(i + 1), bottom) << QPointF(chart.columnLeft(i), bottom);
        }
        band.addPolygon(shape);
        band.closeSubpath();
        c = end;
    }
    p.setPen(Qt::NoPen);
    p.setBrush(Band);
    p.drawPath(band);
}

// The mean of each column, joined where the readings ran on; a dot for a
// column standing alone, and for each while they are few enough to tell
// apart.
void paintLine(QPainter &p, const Chart &chart, const Columns &r, qint64 readings)
{
    QPainterPath path;
    std::vector<QPointF> dots;
    QPointF last;
    int stretch = 0;   // columns in the line being drawn
    // Runs at every break in the line and once more after the loop, for the last stretch. A lone
    // point leaves a path with nothing to stroke, so it needs a dot; when the readings are few, it
    // has one already.
    const auto endStretch = [&] {
        if (stretch == 1 && readings > FewReadings)
            dots.push_back(last);
    };
    for (std::size_t c = 0; c < r.columns.size(); ++c) {
        const Column &column = r.columns[c];
        if (column.readings == 0)
            continue;
        // Half a pixel in, the middle of the column.
        const QPointF point(chart.columnLeft(int(c)) + 0.5, chart.y(column.mean()));
        if (column.joinsPrevious) {
            path.lineTo(point);
        } else {
            endStretch();
            path.moveTo(point);
            stretch = 0;
        }
        ++stretch;
        last = point;
        // The dot marks the column's mean, so two readings that share a column show as one dot.
        if (readings <= FewReadings)
            dots.push_back(point);
    }
    endStretch();
    p.setPen(QPen(Line, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(Line);
    for (const QPointF &point : dots)
        p.drawEllipse(point, 3, 3);
}

// A mark for each column with failed polls, darker the larger their share
// of the column's polls: one failure in a stretch of good readings is pale.
QColor failureShade(int shade)
{
    // Shade 0 is FewFailures and shade 5 is Failure, with even steps between.
    const double t = double(shade) / (FailureShades - 1);
    return QColor::fromRgbF(float(FewFailures.redF() + t * (Failure.redF() - FewFailures.redF())),
                            float(FewFailures.greenF() + t * (Failure.greenF() - FewFailures.greenF())),
                            float(FewFailures.blueF() + t * (Failure.blueF() - FewFailures.blueF())));
}

void paintFailures(QPainter &p, const Chart &chart, const Columns &r)
{
    // One path for each shade, so that many columns need no more than six strokes.
    std::vector<QPainterPath> marks(FailureShades);
    for (std::size_t c = 0; c < r.columns.size(); ++c) {
        const Column &column = r.columns[c];
        if (column.failures == 0)
            continue;
        const double share = double(column.failures) / (column.failures + column.readings);
        // The square root lifts small shares: one failed poll in 25 gives 0.2 * 5, shade 1, where
        // the share itself would round to 0. All failed gives 5, the last index.
        const int shade = int(std::lround(std::sqrt(share) * (FailureShades - 1)));
        const qreal x = chart.columnLeft(int(c)) + 0.5;
        marks[std::size_t(shade)].moveTo(x, chart.area.bottom() - 12);
        marks[std::size_t(shade)].lineTo(x, chart.area.bottom());
    }
    // From pale to dark: a mark is two pixels wide, wider than its column, so the darker one stays
    // on top where neighbours overlap.
    for (int shade = 0; shade < FailureShades; ++shade) {
        if (marks[std::size_t(shade)].isEmpty())
            continue;
        p.setPen(QPen(failureShade(shade), 2, Qt::SolidLine, Qt::FlatCap));
        p.drawPath(marks[std::size_t(shade)]);
    }
}

// Top right above the chart, only what the picture holds.
void paintLegend(QPainter &p, const Chart &chart, const Columns &r, qint64 readings)
{
    p.setFont(font(13));
    const QFontMetricsF metrics(p.font());
    qreal right = chart.area.right();
    const qreal y = chart.area.top() - 12;
    // Entries are set from the right edge leftwards, so the first call stands rightmost. Each
    // takes its text, a gap of 8, a swatch of up to 24 that ends at the x it is passed, and 28
    // before the next; right carries the position on.
    const auto entry = [&](const QString &text, auto &&swatch) {
        const qreal x = right - metrics.horizontalAdvance(text);
        p.setPen(Ink);
        p.drawText(QPointF(x, y + 5), text);
        swatch(x - 8);
        right = x - 8 - 24 - 28;
    };
    if (r.failures)
        entry(r.mostReadings > 1 ? QStringLiteral("failed polls (darker: more)") : QStringLiteral("failed poll"),
              [&](qreal x) {
                  p.setPen(QPen(Failure, 2));
                  p.drawLine(QPointF(x - 4, y - 6), QPointF(x - 4, y + 6));
              });
    // When no column's readings differ, the band has no height anywhere and needs no entry.
    if (r.spread)
        entry(QStringLiteral("lowest to highest"), [&](qreal x) {
            p.setPen(Qt::NoPen);
            p.setBrush(Band);
            p.drawRect(QRectF(x - 24, y - 6, 24, 12));
        });
    if (readings)
        entry(r.mostReadings > 1 ? QStringLiteral("mean") : QStringLiteral("reading"), [&](qreal x) {
            p.setPen(QPen(Line, 2));
            p.drawLine(QPointF(x - 24, y), QPointF(x, y));
        });
}

}  // namespace

void paintPlot(QPainter &p, const Chart &chart, const PlotRun &run)
{
    const Survey &s = run.reduction.survey;
    const Columns &columns = run.reduction.columns;

    // A new QImage has undefined pixels, and an SVG no background of its own.
    p.fillRect(chart.page, Qt::white);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);
    paintTitle(p, chart, run, s);
    paintAxes(p, chart, s.readings == 0);
    // The clip keeps thick lines and dots inside the frame; it is lifted for the legend, which
    // stands above the area.
    p.save();
    p.setClipRect(chart.area);
    paintBand(p, chart, columns);
    paintLine(p, chart, columns, s.readings);
    paintFailures(p, chart, columns);
    p.restore();
    paintLegend(p, chart, columns, s.readings);
}

bool savePlot(const QString &path, const Chart &chart, const PlotRun &run, QString &error)
{
    // Drawn into memory first: a drawing that is stopped leaves no file.
    QBuffer picture;
    picture.open(QIODevice::WriteOnly);
    bool drawn = true;
    // Any other ending, or none, gets a PNG.
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setOutputDevice(&picture);
        svg.setSize(PlotSize);
        svg.setResolution(96);   // so that a browser shows it at its size in pixels
        svg.setViewBox(QRect(QPoint(0, 0), PlotSize));
        svg.setTitle(run.title);
        svg.setDescription(QStringLiteral("frequency against time"));
        // Declared after svg and so destroyed before it; the end of painting completes the SVG in
        // the buffer, before its data is used below.
        QPainter painter;
        drawn = painter.begin(&svg);
        if (drawn)
            paintPlot(painter, chart, run);
    } else {
        QImage image(PlotSize, QImage::Format_RGB32);
        {
            // The inner block ends the painter before the image is saved.
            QPainter painter(&image);
            paintPlot(painter, chart, run);
        }
        drawn = image.save(&picture, "PNG");
    }
    if (!drawn) {
        error = QStringLiteral("cannot write the plot to %1: cannot draw it").arg(path);
        return false;
    }
    return replaceFile(path, picture.data(), error);
}

}  // namespace plotter
