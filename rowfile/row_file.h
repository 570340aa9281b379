// The rows as the user asked for them, in a file (a file a day, by the rows'
// times, when its name says so) or on standard output: the run's output
// that RowWriter's rows go through, on a thread of its own (QueuedWriter),
// so a consumer that stalls never holds up a poll. What the writer meets on
// the way (a pipe closed by its reader, a failed write) ends the run as it
// must; a stop signal while a FIFO waits for its reader at the start ends it
// too. Rows never written are counted in the summary.
#pragma once

#include "queued_writer.h"
#include "row_sink.h"
#include "row_writer.h"
#include "rows.h"

#include <QObject>
#include <QString>

#include <memory>

namespace rowfile {

class RowFile : public QObject, public rows::RowSink {
    Q_OBJECT
public:
    // FILE is appended to; an empty path is standard output.
    RowFile(QString path, rows::RowFormat format, rows::RowOrigin origin,
            qsizetype capacityBytes = QueuedWriter::DefaultCapacity);
    ~RowFile() override;

    // Opens the output. A FIFO waits for its reader here; a stop signal ends
    // the wait, and the run.
    bool start(QString &error) override;
    // The CSV header, as RowWriter::writeHeader() decides.
    void begin() override;
    void take(const rows::Row &row) override;
    // Gives the output a moment to take the rows still waiting.
    void finish() override;
    // Rows never written, if any.
    QStringList summaryLines() const override;

    // "standard output" or the file's name
    QString name() const;
    // Rows and a status line may then share the terminal.
    bool isTerminal() const { return queue_ && queue_->isTerminal(); }

    // How long the end of a run waits for a consumer that takes nothing.
    static constexpr int FinishWaitMs = 500;

private:
    void settle(RowWriter::Result result, const QString &error) const;

    QString path_;
    rows::RowFormat format_;
    rows::RowOrigin origin_;
    qsizetype capacity_;
    std::unique_ptr<QueuedWriter> queue_;
};

}  // namespace rowfile
