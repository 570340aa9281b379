// The row file on a thread of its own, so that a consumer that stops taking
// rows (a FIFO whose reader stalls, a pipe nobody reads, a disk that hangs)
// never holds up a poll: each row is handed over at once and written, in
// order, as soon as the output takes it. What waits is bounded: past the
// bound the oldest rows go, counted, and the run says so once.
#pragma once

#include "row_writer.h"

#include <QLoggingCategory>
#include <QObject>

#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcRowFile)   // "taravox.rowfile": the output stalled, rows dropped

namespace rowfile {

class QueuedWriter : public QObject {
    Q_OBJECT
public:
    // Rows' bytes that may wait: a day and a half of CSV rows at 1 s, and
    // more than an hour in any format at any interval.
    static constexpr qsizetype DefaultCapacity = 16 * 1024 * 1024;

    // The writer is open already (opening a FIFO waits for its reader, which
    // a stop signal must be able to end, on the run's thread).
    explicit QueuedWriter(std::unique_ptr<RowWriter> writer, qsizetype capacityBytes = DefaultCapacity,
                          QObject *parent = nullptr);
    ~QueuedWriter() override;

    void writeHeader(rows::RowFormat format);
    // Never waits. A row handed over after the output failed is counted as
    // never written.
    void push(const QByteArray &line, qint64 msecsSinceEpoch);
    // At the end: gives the output up to waitMs to take what waits, then
    // lets go of it. Whatever is left is counted as never written.
    void finish(int waitMs);

    qint64 written() const;
    qint64 dropped() const;     // the oldest, past the bound
    qint64 unwritten() const;   // handed over but never written, dropped ones included
    QString name() const { return name_; }
    bool isTerminal() const { return terminal_; }

Q_SIGNALS:
    // The output cannot take rows any more: PipeClosed (its reader went
    // away) or Failed (error names what). Comes once, on the owner's thread.
    void failed(rowfile::RowWriter::Result result, const QString &error);

private:
    struct Job {
        QByteArray line;
        qint64 msecs = 0;
        std::optional<rows::RowFormat> header;   // set: the header, not a row
    };
    struct Shared;
    static void run(std::shared_ptr<Shared> shared);
    static RowWriter::Result write(Shared &shared, const Job &job);
    Q_INVOKABLE void reportFailure();

    std::shared_ptr<Shared> shared_;
    QString name_;
    bool terminal_ = false;
    bool finished_ = false;
};

}  // namespace rowfile
