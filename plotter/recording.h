// Reading recordings back: the rows of a file or of standard input, CSV or
// JSON lines, a megabyte at a time and never whole, each row handed on as
// the one sample it holds.
#pragma once

#include "row_parser.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QtGlobal>

#include <functional>
#include <optional>

namespace plotter {

// The rows to draw: from and to, both included, when given.
struct RowBounds {
    std::optional<qint64> from, to;
    bool holds(qint64 ms) const { return (!from || ms >= *from) && (!to || ms <= *to); }
};

// Lines that are not rows: skipped, counted, and the first one named.
struct Skipped {
    qint64 count = 0;
    QString first;   // "line 17 of week.csv"
};

// Cuts what is read into lines. No row is this long; a longer line is
// handed on as overlong, without being kept whole.
class LineSplitter {
public:
    static constexpr qsizetype LongestLine = 4096;
    using Take = std::function<void(QByteArrayView line, bool overlong)>;

    void feed(QByteArrayView chunk, const Take &take);
    // The last line, when the input does not end with a line end.
    void finish(const Take &take);

private:
    QByteArray line_;
    bool overlong_ = false;
};

class RecordingReader {
public:
    using Take = std::function<void(const rows::PlotSample &)>;
    RecordingReader(const RowBounds &bounds, Take take) : bounds_(bounds), take_(std::move(take)) {}

    // Every row of input ("-" for standard input) within the bounds, to
    // take. False, with the reason in error, when it cannot be read.
    bool read(const QString &input, QString &error);
    const Skipped &skipped() const { return skipped_; }

private:
    bool readLines(int fd, QString &error);
    void takeLine(QByteArrayView line, bool overlong);

    RowBounds bounds_;
    Take take_;
    Skipped skipped_;
    // Of the input being read.
    QString name_;
    rows::RowParser parser_;
    qint64 lineNumber_ = 0;
};

}  // namespace plotter
