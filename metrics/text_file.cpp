#include "text_file.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace metrics {

namespace {

// The process's umask, read without changing it (umask(2) can only set it):
// the file gets the mode any file the user makes would get, so that a
// collector running as another user can read it as before.
mode_t currentUmask()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (status.open(QIODevice::ReadOnly)) {
        for (QByteArray line; !(line = status.readLine()).isEmpty();) {
            if (line.startsWith("Umask:"))
                return mode_t(line.mid(6).trimmed().toUInt(nullptr, 8));
        }
    }
    return 022;
}

bool writeAll(int fd, const QByteArray &text)
{
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t k = ::write(fd, text.constData() + done, std::size_t(text.size() - done));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = EIO;
            return false;
        }
        done += k;
    }
    return true;
}

}  // namespace

TextFile::TextFile(QString path, Tally tally)
    : path_(std::move(path)), tally_(std::move(tally)), mode_(0666 & ~currentUmask())
{
}

bool TextFile::start(QString &error)
{
    return write(error);
}

void TextFile::take(const rows::Row &row)
{
    tally_.add(row);
    QString error;
    const bool written = write(error);
    // The rows go on either way; the file is said once when it fails and once
    // when it is back, not every second.
    if (!written && !failing_)
        qCWarning(lcMetrics).noquote() << error;
    else if (written && failing_)
        qCWarning(lcMetrics).noquote() << QStringLiteral("writing the metrics to %1 again").arg(path_);
    failing_ = !written;
}

bool TextFile::write(QString &error) const
{
    // A name of mkstemp's making beside the file, so that rename(2) stays
    // within one file system and nobody can have made it first or point it
    // elsewhere: O_EXCL makes it anew. The leading dot and the random tail
    // keep it out of the collector's *.prom.
    const QFileInfo info(path_);
    QByteArray temporary = QFile::encodeName(info.path() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    const QByteArray target = QFile::encodeName(path_);
    const QByteArray text = exposition(tally_);
    const auto fail = [&](const char *what, int fd) {
        const int err = errno;
        if (fd >= 0) {
            ::close(fd);
            ::unlink(temporary.constData());
        }
        error = QStringLiteral("cannot %1 the metrics file %2: %3")
                    .arg(QLatin1String(what), path_, QString::fromLocal8Bit(std::strerror(err)));
        return false;
    };
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return fail("write", -1);
    if (::fchmod(fd, mode_) != 0 || !writeAll(fd, text))
        return fail("write", fd);
    // In a folder others may write to, the name could be given to another
    // file between the write and the rename: only the file written here is
    // put in place.
    struct stat written {}, named {};
    if (::fstat(fd, &written) != 0 || ::lstat(temporary.constData(), &named) != 0)
        return fail("write", fd);
    if (written.st_dev != named.st_dev || written.st_ino != named.st_ino) {
        ::close(fd);   // the name is another's now: left alone
        error = QStringLiteral("cannot replace the metrics file %1: its temporary file was replaced").arg(path_);
        return false;
    }
    if (::rename(temporary.constData(), target.constData()) != 0)
        return fail("replace", fd);
    if (::close(fd) != 0) {
        error = QStringLiteral("cannot write the metrics file %1: %2")
                    .arg(path_, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    return true;
}

}  // namespace metrics
