/*
 * Keeps poll readings as two parallel columns and writes a chosen range of them as CSV text for
 * the drawing program.
 */
#include "plot_samples.h"

#include "iso_time.h"

namespace rows {

void PlotSamples::add(const PlotSample &sample)
{
    // Both deques grow together, so one index finds a poll's time and its frequency.
    times_.push_back(sample.msecsSinceEpoch);
    hz_.push_back(sample.ok ? sample.frequencyHz : Failed);
}

QByteArray plotInputHeader()
{
    return QByteArrayLiteral("time,status,frequency_hz\n");
}

QByteArray plotInputRows(const PlotSamples &samples, std::size_t from, std::size_t to)
{
    QByteArray csv;
    // from must not exceed to, since the subtraction is unsigned.
    csv.reserve(qsizetype(to - from) * 38);
    for (std::size_t i = from; i < to; ++i) {
        const PlotSample s = samples[i];
        csv += isoMsecs(s.msecsSinceEpoch);
        csv += s.ok ? ",ok," + QByteArray::number(s.frequencyHz) : QByteArrayLiteral(",no-reply,");
        csv += '\n';
    }
    return csv;
}

}  // namespace rows
