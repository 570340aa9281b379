// Recordings as taravox_plot reads them, from files anyone may hand it: each
// line is a row, a header or blank, or not a row, and a row read back and
// written again as the reader hands rows over reads the same.
#include "plot_samples.h"
#include "reading_checks.h"

#include <QByteArrayView>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArrayView text(reinterpret_cast<const char *>(data), qsizetype(size));
    rows::RowParser parser;
    for (qsizetype start = 0; start <= text.size();) {
        const qsizetype end = text.indexOf('\n', start);
        const QByteArrayView line = text.sliced(start, (end < 0 ? text.size() : end) - start);
        rows::PlotSample sample;
        if (parser.parse(line, sample) == rows::RowParser::Line::Row) {
            rows::PlotSamples one;
            one.add(sample);
            const QByteArray again = rows::plotInputRows(one, 0, 1);
            rows::RowParser reread;
            rows::PlotSample back;
            reread.parse(rows::plotInputHeader().chopped(1), back);
            fuzzcheck::require(reread.parse(again.chopped(1), back) == rows::RowParser::Line::Row
                                   && back.msecsSinceEpoch == sample.msecsSinceEpoch && back.ok == sample.ok
                                   && back.frequencyHz == sample.frequencyHz,
                               "a row reads the same after the reader writes it again", again.toStdString());
        }
        if (end < 0)
            break;
        start = end + 1;
    }
    return 0;
}
