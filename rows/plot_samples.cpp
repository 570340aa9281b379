#include "plot_samples.h"

#include "iso_time.h"

#include <algorithm>
#include <vector>

namespace rows {

void PlotSamples::add(const PlotSample &sample)
{
    times_.push_back(sample.msecsSinceEpoch);
    hz_.push_back(sample.ok ? sample.frequencyHz : Failed);
}

void PlotSamples::sortByTime()
{
    if (std::is_sorted(times_.begin(), times_.end()))
        return;
    std::vector<PlotSample> all;
    all.reserve(size());
    for (std::size_t i = 0; i < size(); ++i)
        all.push_back((*this)[i]);
    std::stable_sort(all.begin(), all.end(),
                     [](const PlotSample &a, const PlotSample &b) { return a.msecsSinceEpoch < b.msecsSinceEpoch; });
    times_.clear();
    hz_.clear();
    for (const PlotSample &s : all)
        add(s);
}

QByteArray plotInputHeader()
{
    return QByteArrayLiteral("time,status,frequency_hz\n");
}

QByteArray plotInputRows(const PlotSamples &samples, std::size_t from, std::size_t to)
{
    QByteArray csv;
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
