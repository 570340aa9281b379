/*
 * Turns a file or standard input into samples while the bytes come in. A call to read opens the
 * input and reads it in blocks; each block is cut into lines, each line is parsed, and the rows
 * within the bounds go to the callback. The parser and the line number start afresh with each
 * input, while the count of skipped lines runs on.
 */
#include "recording.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plotter {

namespace {

QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

}  // namespace

void LineSplitter::feed(QByteArrayView chunk, const Take &take)
{
    for (qsizetype end; (end = chunk.indexOf('\n')) >= 0; chunk = chunk.sliced(end + 1)) {
        // With nothing carried over, the line is handed on as a view into the chunk, without a
        // copy; it is valid only during the call.
        if (line_.isEmpty()) {
            take(chunk.first(end), overlong_);
        } else {
            line_.append(chunk.first(end));
            take(line_, overlong_);
            line_.clear();
        }
        overlong_ = false;
    }
    line_.append(chunk);
    if (line_.size() > LongestLine) {
        // The flag outlives the dropped text until the next line end, so input without line ends
        // cannot fill the memory.
        overlong_ = true;
        line_.clear();
    }
}

void LineSplitter::finish(const Take &take)
{
    if (!line_.isEmpty() || overlong_)
        take(line_, overlong_);
    line_.clear();
    overlong_ = false;
}

bool RecordingReader::read(const QString &input, QString &error)
{
    const bool standardInput = input == QLatin1String("-");
    name_ = standardInput ? QStringLiteral("standard input") : input;
    parser_ = rows::RowParser();
    lineNumber_ = 0;
    const int fd = standardInput ? STDIN_FILENO : ::open(QFile::encodeName(input).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("cannot read %1: %2").arg(name_, systemError());
        return false;
    }
    const bool read = readLines(fd, error);
    if (!standardInput)
        ::close(fd);
    return read;
}

bool RecordingReader::readLines(int fd, QString &error)
{
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    LineSplitter lines;
    const LineSplitter::Take take = [this](QByteArrayView line, bool overlong) { takeLine(line, overlong); };
    for (;;) {
        const ssize_t got = ::read(fd, buffer.data(), std::size_t(buffer.size()));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            error = QStringLiteral("cannot read %1: %2").arg(name_, systemError());
            return false;
        }
        if (got == 0)
            break;
        lines.feed(QByteArrayView(buffer.constData(), got), take);
    }
    lines.finish(take);
    return true;
}

void RecordingReader::takeLine(QByteArrayView line, bool overlong)
{
    ++lineNumber_;
    rows::PlotSample sample;
    const auto kind = overlong ? rows::RowParser::Line::NotARow : parser_.parse(line, sample);
    // The count is 0 only before the first skipped line, so later ones leave the name alone.
    if (kind == rows::RowParser::Line::NotARow && skipped_.count++ == 0)
        skipped_.first = QStringLiteral("line %1 of %2").arg(lineNumber_).arg(name_);
    // A row outside the bounds is left out silently and does not count as skipped.
    if (kind == rows::RowParser::Line::Row && bounds_.holds(sample.msecsSinceEpoch))
        take_(sample);
}

}  // namespace plotter
