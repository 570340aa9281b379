/*
 * Writes samples as CSV text and reads such text back, one row per poll. The reader goes by column
 * names, so it takes other column orders and extra columns too. It adds to the samples it is
 * given, and rows read before a bad line stay there.
 */
#include "plot_data.h"

#include <QDateTime>

namespace reader {

QByteArray plotInput(const std::vector<PlotSample> &samples)
{
    QByteArray csv = "time,status,frequency_hz\n";
    csv.reserve(csv.size() + qsizetype(samples.size()) * 40);
    for (const PlotSample &s : samples) {
        csv += isoTime(QDateTime::fromMSecsSinceEpoch(s.msecsSinceEpoch, Qt::UTC)).toLatin1();
        // A failed poll keeps its last comma: the empty third field makes the field count match
        // the header, which readPlotInput insists on.
        csv += s.ok ? ",ok," + QByteArray::number(s.frequencyHz) : QByteArrayLiteral(",no-reply,");
        csv += '\n';
    }
    return csv;
}

bool readPlotInput(const QByteArray &csv, std::vector<PlotSample> &samples, QString &error)
{
    const QList<QByteArray> lines = csv.split('\n');
    const QList<QByteArray> names = lines.value(0).trimmed().split(',');
    const qsizetype time = names.indexOf("time"), status = names.indexOf("status"),
                    frequency = names.indexOf("frequency_hz");
    if (time < 0 || status < 0 || frequency < 0) {
        error = QStringLiteral("no header with time, status and frequency_hz");
        return false;
    }
    for (qsizetype i = 1; i < lines.size(); ++i) {
        // Trimming takes off a carriage return, and the empty piece after the final newline is
        // skipped.
        const QByteArray line = lines[i].trimmed();
        if (line.isEmpty())
            continue;
        const QList<QByteArray> fields = line.split(',');
        // Equal counts also keep the three column indexes within fields.
        if (fields.size() != names.size()) {
            error = QStringLiteral("line %1 has %2 fields, the header %3").arg(i + 1).arg(fields.size()).arg(names.size());
            return false;
        }
        const QDateTime when = QDateTime::fromString(QString::fromLatin1(fields[time]), Qt::ISODateWithMs);
        PlotSample sample;
        // Any status but "ok" is a failed poll, whose frequency isn't parsed.
        sample.ok = fields[status] == "ok";
        bool numberOk = true;
        if (sample.ok)
            sample.frequencyHz = fields[frequency].toInt(&numberOk);
        if (!when.isValid() || !numberOk) {
            error = QStringLiteral("line %1 is not a row: %2").arg(i + 1).arg(QString::fromLatin1(line));
            return false;
        }
        sample.msecsSinceEpoch = when.toMSecsSinceEpoch();
        samples.push_back(sample);
    }
    return true;
}

}  // namespace reader
