/*
 * Draws a run as a chart and writes it to a file. savePlot picks SVG or PNG and hands a painter on
 * either to paintPlot, which works in fixed page pixels and so needs no knowledge of the format.
 * paintPlot first settles the value range and its ticks, then the plot area, whose left edge
 * depends on the width of the value labels, and only then maps samples to points. Samples are
 * expected in time order, as the first and last give the time range.
 */
#include "plot.h"

#include <QDateTime>
#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QSaveFile>
#include <QSvgGenerator>

#include <algorithm>
#include <cmath>

namespace reader {

namespace {

const QColor Ink(0x20, 0x20, 0x20);
const QColor Faint(0x70, 0x70, 0x70);
const QColor Grid(0xe4, 0xe4, 0xe4);
const QColor Line(0x1f, 0x5f, 0xbf);
const QColor Failure(0xd0, 0x30, 0x30);

constexpr qint64 Second = 1000, Minute = 60 * Second, Hour = 60 * Minute, Day = 24 * Hour;
// Past this the clock on the axis says less than the time since the start.
constexpr qint64 LongRun = 2 * Day;
// Up to this many readings each one is marked on the line.
constexpr std::size_t FewReadings = 120;

// Pixel sizes rather than points keep the text the same size whatever the resolution of the
// device. The style hint counts only where the named family is missing.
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
    // span must be above zero, as the logarithm of 0 has no finite value. For a span of 10 and 6
    // steps, raw is 1.67 and power 1, so 1 is too small and the result is 2.
    const double raw = span / most;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (double m : {1.0, 2.0, 5.0, 10.0})
        if (m * power >= raw)
            return m * power;
    return 10 * power;
}

// Takes the first listed step that fits into the span at most 8 times, counted in whole steps.
// Elapsed steps are whole hours because the labels count hours from the start.
qint64 timeStep(qint64 span, bool elapsed)
{
    static constexpr qint64 clockSteps[] = {Second,     2 * Second, 5 * Second, 10 * Second, 15 * Second,
                                            30 * Second, Minute,    2 * Minute, 5 * Minute,  10 * Minute,
                                            15 * Minute, 30 * Minute, Hour,     2 * Hour,    3 * Hour,
                                            6 * Hour,   12 * Hour,  Day,        2 * Day,     7 * Day};
    static constexpr qint64 elapsedSteps[] = {6 * Hour, 12 * Hour, Day, 2 * Day, 7 * Day, 14 * Day, 28 * Day};
    const auto pick = [span](const auto &steps) {
        for (qint64 s : steps)
            if (span / s <= 8)
                return s;
        // Past the table the largest step is multiplied: for 300 elapsed days, 300 / 224 + 1 = 2,
        // so the step is 56 days, which fits 5 times.
        return steps[std::size(steps) - 1] * (span / (8 * steps[std::size(steps) - 1]) + 1);
    };
    return elapsed ? pick(elapsedSteps) : pick(clockSteps);
}

QString utc(qint64 ms, const char *format)
{
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(QString::fromLatin1(format));
}

QString titleSpan(qint64 first, qint64 last)
{
    const bool sameDay = first / Day == last / Day;
    return QStringLiteral("%1 to %2 UTC")
        .arg(utc(first, "yyyy-MM-dd HH:mm:ss"), utc(last, sameDay ? "HH:mm:ss" : "yyyy-MM-dd HH:mm:ss"));
}

}  // namespace

void paintPlot(QPainter &p, const PlotRun &run)
{
    const QRectF page(QPointF(0, 0), QSizeF(PlotSize));
    // This also sets every pixel of savePlot's QImage, which starts with undefined content.
    p.fillRect(page, Qt::white);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::TextAntialiasing);

    const std::vector<PlotSample> &samples = run.samples;
    std::vector<const PlotSample *> readings;
    for (const PlotSample &s : samples)
        if (s.ok)
            readings.push_back(&s);
    const qint64 failed = qint64(samples.size() - readings.size());

    // Title and what the run amounts to.
    const qint64 first = samples.empty() ? 0 : samples.front().msecsSinceEpoch;
    const qint64 last = samples.empty() ? 0 : samples.back().msecsSinceEpoch;
    p.setPen(Ink);
    p.setFont(font(20, true));
    const QString title = samples.empty() ? QStringLiteral("Taravox counter, %1: no polls").arg(run.linkName)
                                          : QStringLiteral("Taravox counter, %1: %2").arg(run.linkName,
                                                                                         titleSpan(first, last));
    p.drawText(QRectF(24, 14, page.width() - 48, 28), Qt::AlignLeft | Qt::AlignVCenter, title);
    QString subtitle = QStringLiteral("%1 polls over %2: %3 ok, %4 failed")
                           .arg(samples.size())
                           .arg(spanText(last - first))
                           .arg(readings.size())
                           .arg(failed);
    std::int32_t low = 0, high = 0;
    if (!readings.empty()) {
        const auto [lo, hi] = std::minmax_element(readings.begin(), readings.end(), [](auto a, auto b) {
            return a->frequencyHz < b->frequencyHz;
        });
        low = (*lo)->frequencyHz;
        high = (*hi)->frequencyHz;
        subtitle += QStringLiteral("; from %1 Hz to %2 Hz").arg(groupDigits(low), groupDigits(high));
    }
    p.setFont(font(14));
    p.setPen(Faint);
    p.drawText(QRectF(24, 44, page.width() - 48, 20), Qt::AlignLeft | Qt::AlignVCenter, subtitle);

    // The value axis: at least 10 Hz tall, so a steady reading is a flat line
    // in the middle rather than a range made of rounding.
    double yLow = low, yHigh = high;
    // A spread of 100 gets 8 on each side; a spread of 0 gets 5, which makes up the 10 Hz and
    // keeps yAt from dividing by zero.
    const double pad = std::max((yHigh - yLow) * 0.08, (10 - (yHigh - yLow)) / 2);
    if (pad > 0) {
        yLow -= pad;
        yHigh += pad;
    }
    const double yStep = std::max(1.0, niceStep(yHigh - yLow, 6));
    std::vector<double> yTicks;
    // Starts at the first multiple of the step inside the range: from 95 to 105 with step 2, the
    // ticks are 96, 98 and so on to 104.
    for (double v = std::ceil(yLow / yStep) * yStep; v <= yHigh; v += yStep)
        yTicks.push_back(v);

    const QFont tickFont = font(13);
    const QFontMetricsF tickMetrics(tickFont);
    qreal labelWidth = 0;
    for (double v : yTicks)
        labelWidth = std::max(labelWidth, tickMetrics.horizontalAdvance(groupDigits(qint64(std::llround(v)))));
    // Room from the left: page margin, turned axis title, the widest label, a gap. The labels must
    // be measured before this.
    const QRectF area(QPointF(24 + 26 + labelWidth + 10, 80), QPointF(page.width() - 30, page.height() - 70));

    // The time axis: clock time, or the time since the start for a long run.
    const bool elapsed = last - first > LongRun;
    qint64 xLow = first, xHigh = last;
    // A single poll or none would leave a span of zero and break the division in xAt; the range
    // becomes 10 seconds around the middle.
    if (xHigh - xLow < 10 * Second) {
        const qint64 middle = (xLow + xHigh) / 2;
        xLow = middle - 5 * Second;
        xHigh = middle + 5 * Second;
    }
    const qint64 margin = (xHigh - xLow) / 50;
    xLow -= margin;
    xHigh += margin;
    const auto xAt = [&](qint64 ms) { return area.left() + area.width() * double(ms - xLow) / double(xHigh - xLow); };
    const auto yAt = [&](double v) { return area.bottom() - area.height() * (v - yLow) / (yHigh - yLow); };

    const qint64 xStep = timeStep(xHigh - xLow, elapsed);
    // Elapsed ticks count from the first poll, so one falls at 0 h. Clock ticks are multiples of
    // the step from the epoch and land on round UTC times.
    const qint64 origin = elapsed ? first : 0;
    std::vector<qint64> xTicks;
    // Division cuts toward zero, which is already upward when xLow lies before origin; otherwise
    // one step is added. With origin 0, xLow 12300 and step 2000, 6 + 1 steps give 14000.
    for (qint64 t = origin + ((xLow - origin) / xStep + (xLow > origin ? 1 : 0)) * xStep; t <= xHigh; t += xStep)
        if (t >= xLow)
            xTicks.push_back(t);
    const char *clockFormat = xStep < Minute ? "HH:mm:ss" : xStep < Day ? "HH:mm" : "yyyy-MM-dd";
    const bool showDates = !elapsed && xStep < Day && first / Day != last / Day;

    // Grid and ticks.
    p.setFont(tickFont);
    for (double v : yTicks) {
        const qreal y = yAt(v);
        p.setPen(QPen(Grid, 1));
        p.drawLine(QPointF(area.left(), y), QPointF(area.right(), y));
        p.setPen(Ink);
        p.drawText(QRectF(area.left() - 10 - labelWidth, y - 10, labelWidth, 20), Qt::AlignRight | Qt::AlignVCenter,
                   groupDigits(qint64(std::llround(v))));
    }
    for (qint64 t : xTicks) {
        const qreal x = xAt(t);
        p.setPen(QPen(Grid, 1));
        p.drawLine(QPointF(x, area.top()), QPointF(x, area.bottom()));
        QString label;
        // Where dates are shown, only the midnight tick gets one: the steps below a day divide it
        // evenly, so only there is t % Day less than a step.
        if (elapsed)
            label = QStringLiteral("%1 h").arg((t - origin) / Hour);
        else if (showDates && t % Day < xStep)
            label = utc(t, "MM-dd HH:mm");
        else
            label = utc(t, clockFormat);
        p.setPen(Ink);
        p.drawText(QRectF(x - 60, area.bottom() + 6, 120, 20), Qt::AlignHCenter | Qt::AlignTop, label);
    }
    p.setPen(QPen(Faint, 1));
    // No brush, so neither the frame nor the path drawn later is filled. The brush for the dots is
    // set after the path.
    p.setBrush(Qt::NoBrush);
    p.drawRect(area);

    // Axis titles.
    p.setFont(font(14));
    p.setPen(Ink);
    const QString xTitle = elapsed ? QStringLiteral("time since %1 UTC").arg(utc(first, "yyyy-MM-dd HH:mm:ss"))
                                   : QStringLiteral("time (UTC)");
    p.drawText(QRectF(area.left(), area.bottom() + 34, area.width(), 22), Qt::AlignHCenter | Qt::AlignTop, xTitle);
    p.save();
    p.translate(24 + 9, area.center().y());
    p.rotate(-90);
    p.drawText(QRectF(-area.height() / 2, -11, area.height(), 22), Qt::AlignCenter, QStringLiteral("frequency (Hz)"));
    p.restore();

    if (readings.empty()) {
        p.setFont(font(18));
        p.setPen(Faint);
        p.drawText(area, Qt::AlignCenter, QStringLiteral("no readings"));
    }

    // The readings: one line through each stretch of successful polls, a dot
    // for one standing alone (and for each, while they are few enough to
    // tell apart), and a mark for every failed poll.
    p.save();
    // Keeps thick strokes inside the frame. The restore() below must lift it before the key, which
    // lies above the area.
    p.setClipRect(area);
    QPainterPath path;
    std::vector<QPointF> dots;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (!samples[i].ok)
            continue;
        const QPointF point(xAt(samples[i].msecsSinceEpoch), yAt(samples[i].frequencyHz));
        // For ok, ok, failed, ok: the first does moveTo, the second lineTo, and the last stands
        // alone and gets a dot. Each lineTo follows a moveTo or another lineTo of the same
        // stretch, so the line never crosses a gap.
        const bool follows = i > 0 && samples[i - 1].ok;
        const bool followed = i + 1 < samples.size() && samples[i + 1].ok;
        if ((!follows && !followed) || readings.size() <= FewReadings)
            dots.push_back(point);
        if (follows)
            path.lineTo(point);
        else if (followed)
            path.moveTo(point);
    }
    p.setPen(QPen(Line, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPath(path);
    p.setPen(Qt::NoPen);
    p.setBrush(Line);
    for (const QPointF &point : dots)
        p.drawEllipse(point, 3, 3);
    p.setPen(QPen(Failure, 2));
    for (const PlotSample &s : samples)
        if (!s.ok)
            p.drawLine(QPointF(xAt(s.msecsSinceEpoch), area.bottom() - 12),
                       QPointF(xAt(s.msecsSinceEpoch), area.bottom()));
    p.restore();

    // Key, top right above the chart.
    p.setFont(font(13));
    const QFontMetricsF keyMetrics(p.font());
    const QString okKey = QStringLiteral("reading"), failKey = QStringLiteral("failed poll (gap)");
    qreal x = area.right() - keyMetrics.horizontalAdvance(failKey) - 14;
    const qreal y = area.top() - 12;
    p.setPen(QPen(Failure, 2));
    p.drawLine(QPointF(x - 8, y - 6), QPointF(x - 8, y + 6));
    p.setPen(Ink);
    p.drawText(QPointF(x, y + 5), failKey);
    x -= keyMetrics.horizontalAdvance(okKey) + 60;
    p.setPen(QPen(Line, 2));
    p.drawLine(QPointF(x - 30, y), QPointF(x - 6, y));
    p.setPen(Ink);
    p.drawText(QPointF(x, y + 5), okKey);
}

bool savePlot(const QString &path, const PlotRun &run, QString &error)
{
    // QSaveFile writes to a temporary file that takes the target's place only in commit(); each
    // return before that leaves an existing plot as it was.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        error = QStringLiteral("cannot write the plot to %1: %2").arg(path, file.errorString());
        return false;
    }
    bool drawn = true;
    if (path.endsWith(QLatin1String(".svg"), Qt::CaseInsensitive)) {
        QSvgGenerator svg;
        svg.setOutputDevice(&file);
        svg.setSize(PlotSize);
        svg.setResolution(96);   // so that a browser shows it at its size in pixels
        svg.setViewBox(QRect(QPoint(0, 0), PlotSize));
        svg.setTitle(QStringLiteral("Taravox counter, %1").arg(run.linkName));
        svg.setDescription(QStringLiteral("frequency against time"));
        // Declared after svg so that it is destroyed first, which finishes the SVG before
        // commit().
        QPainter painter;
        drawn = painter.begin(&svg);
        if (drawn)
            paintPlot(painter, run);
    } else {
        QImage image(PlotSize, QImage::Format_RGB32);
        {
            // The inner block ends the painter before the image is saved.
            QPainter painter(&image);
            paintPlot(painter, run);
        }
        drawn = image.save(&file, "PNG");
    }
    // Write errors on the way also make commit() fail, so the SVG branch needs no write check of
    // its own.
    if (!drawn || !file.commit()) {
        error = QStringLiteral("cannot write the plot to %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

}  // namespace reader
