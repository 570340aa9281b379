// Where the rows go: a file the run appends to, or standard output. Each row
// goes out with write(2) as one whole line the moment its poll ends, so a
// process killed at any point leaves at most the poll under way unwritten,
// and a failed write leaves no part of a row behind in a file. A stop signal
// ends a wait for the output (a FIFO nobody opened, a pipe nobody reads)
// with the row under way either finished or not begun.
#pragma once

#include "file_pattern.h"
#include "rows.h"

#include <QByteArray>
#include <QString>

namespace rowfile {

class RowWriter {
public:
    enum class Result {
        Written,
        PipeClosed,   // the reader of a pipe went away: the run ends quietly
        Interrupted,  // a stop signal came while the output was blocked
        Failed,       // see error()
    };

    RowWriter() = default;
    ~RowWriter();
    RowWriter(const RowWriter &) = delete;
    RowWriter &operator=(const RowWriter &) = delete;

    // FILE is created if need be and appended to; empty means standard output.
    // A name with fields of the time (FilePattern) opens the file of now, so
    // that what cannot be written is found out at the start.
    Result open(const QString &path);
    // The CSV header, unless the output appends to a file that already holds
    // something: rows added to an earlier run's stay under its header. So
    // `-o FILE` and `>> FILE` get one only once; `> FILE`, a pipe and a
    // terminal always.
    Result writeHeader(rows::RowFormat format);
    Result write(const QByteArray &line);
    // A row of that time: into the file its time names, which for a name
    // with fields may be a new one, begun with the header.
    Result writeRow(const QByteArray &line, qint64 msecsSinceEpoch);
    // Makes what has been written survive a power cut (no-op but on files).
    void sync();

    // "standard output" or the file's name (the one open now)
    QString name() const;
    bool isTerminal() const;
    bool isRegularFile() const { return regular_; }   // as it was when opened
    int fd() const { return fd_; }
    // For a writer on a thread of its own: writes to a pipe, a FIFO or a
    // terminal no longer block; one that must wait for room waits until the
    // output takes it or wakeFd becomes readable (then Interrupted). False
    // where the output cannot be opened again on its own (a socket).
    bool waitForRoomOr(int wakeFd);
    // One line naming what failed, e.g. "cannot write rows to FILE: No space left on device".
    const QString &error() const { return error_; }

private:
    Result openFile(const QString &name);
    Result endTornLine();
    Result switchTo(const QString &name);
    Result writeWhole(const QByteArray &line);
    void noteKind();   // whether the output is a regular file, which sync() needs to know

    QString path_;
    std::optional<FilePattern> pattern_;
    QString current_;                  // the file open now
    std::optional<rows::RowFormat> format_;   // once the header was asked for
    int fd_ = -1;
    bool ownsFd_ = false;
    int wakeFd_ = -1;
    bool regular_ = false;
    QString error_;
};

}  // namespace rowfile
