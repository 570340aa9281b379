/*
 * Carries a run's formatted rows into a queue that owns the opened writer, and turns what goes
 * wrong there into the ending of the run. start() comes first: it opens the output on the caller's
 * thread and only then creates queue_, without which begin(), take() and finish() do nothing.
 * Failures met later arrive through the queue's signal and reach settle().
 */
#include "row_file.h"

#include <utility>

namespace rowfile {

RowFile::RowFile(QString path, rows::RowFormat format, rows::RowOrigin origin, qsizetype capacityBytes)
    : path_(std::move(path)), format_(format), origin_(std::move(origin)), capacity_(capacityBytes)
{
}

RowFile::~RowFile() = default;

bool RowFile::start(QString &error)
{
    auto writer = std::make_unique<RowWriter>();
    switch (writer->open(path_)) {
    case RowWriter::Result::Written: break;
    case RowWriter::Result::Failed: error = writer->error(); return false;
    // No error, though nothing was opened: the run is told to stop, start() returns true and
    // queue_ stays null.
    default: settle(RowWriter::Result::Interrupted, {}); return true;   // a stop signal while a FIFO waited
    }
    queue_ = std::make_unique<QueuedWriter>(std::move(writer), capacity_);
    connect(queue_.get(), &QueuedWriter::failed, this,
            [this](RowWriter::Result result, const QString &why) { settle(result, why); });
    return true;
}

void RowFile::begin()
{
    if (queue_)
        queue_->writeHeader(format_);
}

void RowFile::take(const rows::Row &row)
{
    // The row's own time goes along with the text, since it picks the file when there is one a
    // day.
    if (queue_)
        queue_->push(rows::formatRow(format_, row, origin_), row.time.toMSecsSinceEpoch());
}

void RowFile::finish()
{
    if (queue_)
        queue_->finish(FinishWaitMs);
}

QStringList RowFile::summaryLines() const
{
    if (!queue_ || queue_->unwritten() == 0)
        return {};
    const qint64 unwritten = queue_->unwritten(), dropped = queue_->dropped();
    // The count includes the dropped rows: 5 unwritten with 3 dropped reads "5 rows never written
    // to FILE (3 dropped, ...)".
    QString line = QStringLiteral("%1 %2 never written to %3")
                       .arg(unwritten)
                       .arg(unwritten == 1 ? QStringLiteral("row") : QStringLiteral("rows"), name());
    if (dropped > 0)
        line += QStringLiteral(" (%1 dropped, the oldest, while it took none)").arg(dropped);
    return {line};
}

QString RowFile::name() const
{
    if (queue_)
        return queue_->name();
    return path_.isEmpty() ? QStringLiteral("standard output") : path_;
}

void RowFile::settle(RowWriter::Result result, const QString &error) const
{
    switch (result) {
    case RowWriter::Result::Written: return;
    case RowWriter::Result::PipeClosed: endRun({rows::RunEnding::Why::Done, {}}); return;   // what was wanted has been read
    case RowWriter::Result::Interrupted: endRun({rows::RunEnding::Why::Stopped, {}}); return;
    case RowWriter::Result::Failed: endRun({rows::RunEnding::Why::Failed, error}); return;
    }
}

}  // namespace rowfile
