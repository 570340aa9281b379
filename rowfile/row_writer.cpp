#include "row_writer.h"

#include "termination_signals.h"

#include <QFile>

#include <fcntl.h>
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

RowWriter::Result RowWriter::open(const QString &path)
{
    path_ = path;
    if (path.isEmpty()) {
        fd_ = STDOUT_FILENO;
    } else {
        // Opening a FIFO waits for its reader; a stop signal ends the wait.
        while ((fd_ = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666))
                   < 0
               && errno == EINTR) {
            if (termination::TerminationSignals::anyReceived())
                return Result::Interrupted;
        }
        if (fd_ < 0) {
            error_ = QStringLiteral("cannot open %1: %2").arg(path, reason(errno));
            return Result::Failed;
        }
        ownsFd_ = true;
    }
    return Result::Written;
}

RowWriter::Result RowWriter::writeHeader(rows::RowFormat format)
{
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

RowWriter::Result RowWriter::writeWhole(const QByteArray &line)
{
    struct stat st {};
    const bool regular = ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode);
    const off_t before = st.st_size;
    qsizetype done = 0;
    while (done < line.size()) {
        const ssize_t k = ::write(fd_, line.constData() + done, std::size_t(line.size() - done));
        if (k > 0) {
            done += k;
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
    return path_.isEmpty() ? QStringLiteral("standard output") : path_;
}

bool RowWriter::isTerminal() const
{
    return fd_ >= 0 && ::isatty(fd_);
}

}  // namespace rowfile
