#include "row_writer.h"

#include "termination_signals.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace rowfile {

namespace {

QString reason(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

}  // namespace

RowWriter::~RowWriter()
{
    if (ownsFd_ && fd_ >= 0)
        ::close(fd_);
}

bool RowWriter::waitForRoomOr(int wakeFd)
{
    // Opened again, the output is a description of our own: made
    // non-blocking, it leaves a shell's terminal or pipe as it was.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
    const int again = ::open(self.constData(), O_WRONLY | O_APPEND | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (again < 0)
        return false;
    if (ownsFd_)
        ::close(fd_);
    fd_ = again;
    ownsFd_ = true;
    wakeFd_ = wakeFd;
    return true;
}

RowWriter::Result RowWriter::open(const QString &path)
{
    path_ = path;
    if (path.isEmpty()) {
        fd_ = STDOUT_FILENO;
        noteKind();
        return Result::Written;
    }
    QString error;
    pattern_ = FilePattern::parse(path, error);
    if (!pattern_) {
        error_ = QStringLiteral("cannot open %1").arg(error);
        return Result::Failed;
    }
    return openFile(pattern_->nameAt(QDateTime::currentMSecsSinceEpoch()));
}

RowWriter::Result RowWriter::openFile(const QString &name)
{
    // A file a day may be the first in a folder of its own ("%Y/%m-%d.csv").
    if (pattern_ && pattern_->hasFields())
        QDir().mkpath(QFileInfo(name).path());
    // Opening a FIFO waits for its reader; a stop signal ends the wait.
    while ((fd_ = ::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666)) < 0
           && errno == EINTR) {
        if (termination::TerminationSignals::anyReceived())
            return Result::Interrupted;
    }
    if (fd_ < 0) {
        error_ = QStringLiteral("cannot open %1: %2").arg(name, reason(errno));
        return Result::Failed;
    }
    ownsFd_ = true;
    current_ = name;
    noteKind();
    return endTornLine();
}

RowWriter::Result RowWriter::endTornLine()
{
    // A power cut can leave the last row half written: the next row starts
    // on a line of its own rather than glued onto the torn one.
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return Result::Written;
    // The output is open for writing only (a FIFO must not be read): the
    // same file, not whatever its name may name by now, read through /proc.
    const QByteArray self = "/proc/self/fd/" + QByteArray::number(fd_);
    const int in = ::open(self.constData(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    char last = '\n';
    if (in >= 0) {
        if (::pread(in, &last, 1, st.st_size - 1) != 1)
            last = '\n';
        ::close(in);
    }
    return last == '\n' ? Result::Written : writeWhole(QByteArrayLiteral("\n"));
}

RowWriter::Result RowWriter::switchTo(const QString &name)
{
    sync();
    ::close(fd_);
    fd_ = -1;
    ownsFd_ = false;
    const Result opened = openFile(name);
    if (opened != Result::Written || !format_)
        return opened;
    return writeHeader(*format_);
}

RowWriter::Result RowWriter::writeHeader(rows::RowFormat format)
{
    format_ = format;
    const QByteArray head = rows::header(format);
    if (head.isEmpty())
        return Result::Written;
    // `{ echo '# run 3'; taravox_read; } > run.csv` truncated the file
    // first and wants its header; `>>` and -o add to what is there.
    struct stat st {};
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags >= 0 && (flags & O_APPEND) && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        return Result::Written;
    return writeWhole(head);
}

RowWriter::Result RowWriter::write(const QByteArray &line)
{
    return writeWhole(line);
}

RowWriter::Result RowWriter::writeRow(const QByteArray &line, qint64 msecsSinceEpoch)
{
    if (pattern_ && pattern_->hasFields()) {
        const QString name = pattern_->nameAt(msecsSinceEpoch);
        if (name != current_)
            if (const Result switched = switchTo(name); switched != Result::Written)
                return switched;
    }
    const Result written = writeWhole(line);
    // Each row on the disk as soon as it is written: a power cut then loses
    // at most the row under way (at most one sync a second, by the polls).
    if (written == Result::Written)
        sync();
    return written;
}

void RowWriter::sync()
{
    if (fd_ >= 0 && regular_)
        ::fdatasync(fd_);
}

void RowWriter::noteKind()
{
    struct stat st {};
    regular_ = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
}

RowWriter::Result RowWriter::writeWhole(const QByteArray &line)
{
    // A file's length before the row, to take a torn row back to; a pipe's
    // or a terminal's is not asked for.
    struct stat st {};
    const bool regular = regular_ && ::fstat(fd_, &st) == 0;
    const off_t before = st.st_size;
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t k = ::write(fd_, line.constData() + done, std::size_t(line.size() - done));
        if (k > 0) {
            done += k;
            continue;
        }
        if (k < 0 && errno == EAGAIN && wakeFd_ >= 0) {
            pollfd fds[] = {{fd_, POLLOUT, 0}, {wakeFd_, POLLIN, 0}};
            if (::poll(fds, 2, -1) > 0 && (fds[1].revents & POLLIN))
                return Result::Interrupted;   // let go of, at the end of the run
            continue;
        }
        if (k < 0 && errno == EINTR) {
            if (!termination::TerminationSignals::anyReceived())
                continue;
            // A row begun in a pipe or on a terminal is finished; a file
            // is set back to its last whole row.
            if (done == 0 || (regular && ::ftruncate(fd_, before) == 0))
                return Result::Interrupted;
            continue;
        }
        const int err = k < 0 ? errno : EIO;
        // A disk that filled up mid-row took part of it: take that back, so
        // the file ends with the last whole row.
        if (regular && done > 0 && ::ftruncate(fd_, before) != 0)
            error_ = QStringLiteral("cannot write rows to %1: %2; its last row is cut short").arg(name(), reason(err));
        else
            error_ = QStringLiteral("cannot write rows to %1: %2").arg(name(), reason(err));
        return err == EPIPE ? Result::PipeClosed : Result::Failed;
    }
    return Result::Written;
}

QString RowWriter::name() const
{
    if (path_.isEmpty())
        return QStringLiteral("standard output");
    return current_.isEmpty() ? path_ : current_;
}

bool RowWriter::isTerminal() const
{
    return fd_ >= 0 && ::isatty(fd_);
}

}  // namespace rowfile
