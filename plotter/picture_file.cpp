/*
 * Puts a finished picture in place of whatever is at a path, and tells whether that path is also
 * an input. replaceFile() gives the temporary file its mode, writes and syncs it, and renames it
 * last, so the path is untouched until the data is complete; if a step fails, the temporary file
 * is removed and that step's error reported.
 */
#include "picture_file.h"

#include <QFile>
#include <QFileInfo>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plotter {

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

mode_t umaskNow()
{
    // umask() cannot be read without setting it, so the old mask is put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// The permissions of the plot being replaced, or a new file's.
mode_t modeFor(const QByteArray &path)
{
    struct stat old {};
    // lstat() sees a symbolic link as itself, not as a regular file, so the plot replacing it gets
    // a new file's mode.
    if (::lstat(path.constData(), &old) == 0 && S_ISREG(old.st_mode))
        return old.st_mode & 0777;
    return 0666 & ~umaskNow();
}

bool writeAll(int fd, const QByteArray &data)
{
    const char *at = data.constData();
    std::size_t left = std::size_t(data.size());
    while (left > 0) {
        const ssize_t k = ::write(fd, at, left);
        if (k < 0 && errno == EINTR)
            continue;
        // A write of zero bytes sets no errno; EIO gives the caller a reason to report.
        if (k == 0)
            errno = EIO;
        if (k <= 0)
            return false;
        at += k;
        left -= std::size_t(k);
    }
    return true;
}

}  // namespace

bool replaceFile(const QString &path, const QByteArray &data, QString &error)
{
    const QFileInfo info(path);
    const QByteArray target = QFile::encodeName(path);
    // Beside the target, because rename() cannot cross filesystems; mkostemp() replaces the six Xs
    // in this buffer.
    QByteArray temporary = QFile::encodeName(info.absolutePath() + QStringLiteral("/.") + info.fileName()) + ".XXXXXX";
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        error = QStringLiteral("cannot write the plot to %1: %2").arg(path, systemError(errno));
        return false;
    }
    // mkostemp() creates the file for its owner alone, hence the fchmod(). e keeps the first
    // error, since later calls may change errno.
    int e = 0;
    if (::fchmod(fd, modeFor(target)) != 0 || !writeAll(fd, data) || ::fdatasync(fd) != 0)
        e = errno ? errno : EIO;
    if (::close(fd) != 0 && e == 0)
        e = errno;
    // rename() replaces a link at the path with the file, never its target.
    if (e == 0 && ::rename(temporary.constData(), target.constData()) == 0)
        return true;
    // A zero e here means rename() failed; its errno is taken before unlink() can change it.
    e = e ? e : errno;
    ::unlink(temporary.constData());
    error = QStringLiteral("cannot write the plot to %1: %2").arg(path, systemError(e));
    return false;
}

bool isOneOf(const QString &path, const QStringList &inputs)
{
    struct stat out {};
    // For an output that does not exist yet, exists is false and canonical empty, so no input
    // matches.
    const bool exists = ::stat(QFile::encodeName(path).constData(), &out) == 0;
    const QString canonical = QFileInfo(path).canonicalFilePath();
    for (const QString &input : inputs) {
        const bool standardInput = input == QLatin1String("-");
        struct stat in {};
        const bool found = standardInput ? ::fstat(STDIN_FILENO, &in) == 0
                                         : ::stat(QFile::encodeName(input).constData(), &in) == 0;
        if (exists && found && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
            return true;
        if (standardInput)
            continue;
        if (!canonical.isEmpty() && QFileInfo(input).canonicalFilePath() == canonical)
            return true;
    }
    return false;
}

}  // namespace plotter
