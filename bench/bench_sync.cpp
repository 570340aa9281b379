// What syncing each row costs: rows written by the row file's own writer,
// one per interval, with and without each row's fdatasync, and what the
// block device under the file was sent meanwhile. bench/sync_cost.sh runs it
// on a file system of its own, so the device's counts are this run's alone.
//
//   taravox_bench_sync --file PATH --device NAME --rows N --interval-ms MS [--no-sync]
#include "row_writer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QThread>

#include <sys/resource.h>

#include <cstdio>

namespace {

// Sectors written, from /sys/block/NAME/stat (512 bytes each, whatever the device's).
qint64 sectorsWritten(const QString &device)
{
    QFile stat(QStringLiteral("/sys/block/%1/stat").arg(device));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> fields = stat.readAll().simplified().split(' ');
    return fields.size() > 6 ? fields[6].toLongLong() : -1;
}

double cpuMicros()
{
    rusage use {};
    getrusage(RUSAGE_SELF, &use);
    return (use.ru_utime.tv_sec + use.ru_stime.tv_sec) * 1e6 + use.ru_utime.tv_usec + use.ru_stime.tv_usec;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption file("file", "the row file", "PATH"), device("device", "its block device", "NAME"),
        rows("rows", "rows to write", "N", "60"), interval("interval-ms", "between rows", "MS", "1000"),
        noSync("no-sync", "leave the rows to the kernel's writeback");
    parser.addOptions({file, device, rows, interval, noSync});
    parser.process(app);

    rowfile::RowWriter writer;
    if (writer.open(parser.value(file)) != rowfile::RowWriter::Result::Written) {
        std::fprintf(stderr, "%s\n", qPrintable(writer.error()));
        return 1;
    }
    writer.writeHeader(rows::RowFormat::Csv);
    writer.sync();
    const qint64 n = parser.value(rows).toLongLong();
    const unsigned long pause = parser.value(interval).toULong();
    const qint64 sectorsBefore = sectorsWritten(parser.value(device));
    const double cpuBefore = cpuMicros();
    for (qint64 i = 0; i < n; ++i) {
        rows::Row row;
        row.time = QDateTime::currentDateTimeUtc();
        row.status = rows::Status::Ok;
        row.record = {250, 0x30, 0x39};
        row.frequencyHz = 49380;
        const QByteArray line = rows::formatRow(rows::RowFormat::Csv, row);
        const auto result = parser.isSet(noSync) ? writer.write(line) : writer.writeRow(line, row.time.toMSecsSinceEpoch());
        if (result != rowfile::RowWriter::Result::Written)
            return 1;
        QThread::msleep(pause);
    }
    const double cpu = cpuMicros() - cpuBefore;
    // Whatever the kernel still holds for the file counts too, once written.
    QThread::msleep(pause);
    const qint64 sectors = sectorsWritten(parser.value(device)) - sectorsBefore;
    std::printf("%s rows=%lld cpu_us_per_row=%.1f kib_per_row=%.2f\n", parser.isSet(noSync) ? "no-sync" : "sync",
                n, cpu / double(n), sectors * 512.0 / 1024.0 / double(n));
    return 0;
}
