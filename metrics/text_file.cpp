#include "text_file.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace metrics {

TextFile::TextFile(QString path, Tally tally) : path_(std::move(path)), tally_(std::move(tally)) {}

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
    // Beside the file, so that rename(2) stays within one file system; the
    // collector reads only *.prom, never this name.
    const QByteArray target = QFile::encodeName(path_);
    const QByteArray temporary = target + ".tmp";
    const QByteArray text = exposition(tally_);
    const auto fail = [&](const char *what) {
        error = QStringLiteral("cannot %1 the metrics file %2: %3")
                    .arg(QLatin1String(what), path_, QString::fromLocal8Bit(std::strerror(errno)));
        ::unlink(temporary.constData());
        return false;
    };
    // Made anew, never through whatever a name left behind might point to.
    ::unlink(temporary.constData());
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail("write");
    qsizetype done = 0;
    while (done < text.size()) {
        const ssize_t k = ::write(fd, text.constData() + done, std::size_t(text.size() - done));
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0) {
            if (k == 0)
                errno = EIO;
            const int err = errno;
            ::close(fd);
            errno = err;
            return fail("write");
        }
        done += k;
    }
    if (::close(fd) != 0)
        return fail("write");
    if (::rename(temporary.constData(), target.constData()) != 0)
        return fail("replace");
    return true;
}

}  // namespace metrics
