/*
 * Loads the broker's user name and password from a file or from the environment, and wipes the
 * buffers the password passed through. For a file, the descriptor that openRegularFile has checked
 * is read up to a fixed limit, and the first two lines are cut from that buffer. Each failure
 * becomes text in the result's error, and credentials are set only when there is none.
 */
#include "credentials.h"

#include <QFile>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace mqtt {

namespace {

void wipe(QByteArray &bytes)
{
    // Only bytes no one else shares: data() would copy shared ones first.
    if (!bytes.isEmpty() && bytes.isDetached())
        ::explicit_bzero(bytes.data(), std::size_t(bytes.size()));
}

// Empty for a regular file and for kinds not listed; openRegularFile then uses its general
// wording.
QString kindOf(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return {};
}

// The file's first bytes, up to `limit`; false with the reason on an error.
bool readAtMost(int fd, qsizetype limit, QByteArray &bytes, QString &problem)
{
    bytes.resize(limit);
    qsizetype filled = 0;
    // One read may return fewer bytes than asked, so it repeats until the limit or the end of the
    // file; a read interrupted by a signal is tried again.
    while (filled < limit) {
        const ssize_t n = ::read(fd, bytes.data() + filled, std::size_t(limit - filled));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            problem = QString::fromLocal8Bit(std::strerror(errno));
            return false;
        }
        if (n == 0)
            break;
        filled += n;
    }
    bytes.truncate(filled);
    return true;
}

// Line `index` (0 or 1) of `text`, without its end; an error naming the file
// for one that is too long or holds a NUL byte.
QByteArray lineOf(const QByteArray &text, int index, const QString &path, QString &error)
{
    qsizetype start = 0;
    for (int i = 0; i < index; ++i) {
        const qsizetype end = text.indexOf('\n', start);
        // A missing line counts as empty, not as an error: a file with a user name alone gives an
        // empty password.
        if (end < 0)
            return {};
        start = end + 1;
    }
    qsizetype end = text.indexOf('\n', start);
    if (end < 0)
        end = text.size();
    qsizetype length = end - start;
    // Drops the carriage return of a CRLF ending, so "bob\r\n" gives "bob". The length test keeps
    // an empty line from looking at the byte before it.
    if (length > 0 && text.at(end - 1) == '\r')
        --length;
    const char *what = index == 0 ? "user name" : "password";
    if (length > Credentials::LongestLine)
        error = QStringLiteral("%1: the %2 on line %3 is longer than %4 bytes: not a credentials file?")
                    .arg(path, QLatin1String(what))
                    .arg(index + 1)
                    .arg(Credentials::LongestLine);
    else if (std::memchr(text.constData() + start, '\0', std::size_t(length)))
        error = QStringLiteral("%1: the %2 on line %3 has a NUL byte").arg(path, QLatin1String(what)).arg(index + 1);
    // Relies on error being empty on entry, which is why fromFile asks for the second line only if
    // the first went well.
    return error.isEmpty() ? text.mid(start, length) : QByteArray();
}

CredentialsResult fromFile(const QString &path)
{
    CredentialsResult result;
    QString problem;
    const int fd = openRegularFile(path, problem);
    if (fd < 0) {
        result.error = QStringLiteral("cannot read the credentials in %1: %2").arg(path, problem);
        return result;
    }
    struct stat st {};
    // Any permission bit for group or others warns, so 0640 does and 0600 does not; loading goes
    // on either way.
    if (::fstat(fd, &st) == 0 && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        result.warning = QStringLiteral("%1 holds a password and others can read it (mode %2); chmod 600 %1")
                             .arg(path)
                             .arg(st.st_mode & 07777, 4, 8, QLatin1Char('0'));
    // Two lines and their ends, and a byte more to tell a line too long.
    QByteArray text;
    const bool read = readAtMost(fd, 2 * (Credentials::LongestLine + 2) + 1, text, problem);
    ::close(fd);
    if (!read) {
        result.error = QStringLiteral("cannot read the credentials in %1: %2").arg(path, problem);
        return result;
    }
    Credentials credentials;
    credentials.user = lineOf(text, 0, path, result.error);
    if (result.error.isEmpty())
        credentials.password = lineOf(text, 1, path, result.error);
    // Only after both lines have been taken, as they are cut from this buffer.
    wipe(text);
    if (result.error.isEmpty() && credentials.user.isEmpty())
        result.error = QStringLiteral("%1: the first line must be the user name, the second the password").arg(path);
    if (result.error.isEmpty())
        result.credentials = credentials;
    return result;
}

// The password's value, wiped where the environment kept it and then taken
// out of it.
QByteArray takePasswordFromEnvironment()
{
    char *value = std::getenv("TARAVOX_MQTT_PASSWORD");
    if (!value)
        return {};
    // The copy must come first: value points into the environment itself, which the next two calls
    // clear.
    QByteArray password(value);
    ::explicit_bzero(value, std::strlen(value));
    ::unsetenv("TARAVOX_MQTT_PASSWORD");
    return password;
}

}  // namespace

Credentials::~Credentials()
{
    wipe(password);
}

int openRegularFile(const QString &path, QString &problem)
{
    // O_NONBLOCK lets the open of a FIFO without a writer return at once, O_NOCTTY keeps a
    // terminal from becoming the controlling one, and O_CLOEXEC closes the descriptor in programs
    // started later.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        problem = QString::fromLocal8Bit(std::strerror(errno));
        return -1;
    }
    struct stat st {};
    // Asks the open descriptor, not the path, so the answer holds for the very file that will be
    // read.
    if (::fstat(fd, &st) != 0)
        problem = QString::fromLocal8Bit(std::strerror(errno));
    else if (!S_ISREG(st.st_mode))
        problem = kindOf(st.st_mode).isEmpty() ? QStringLiteral("not a regular file")
                                               : QStringLiteral("%1, not a regular file").arg(kindOf(st.st_mode));
    // Callers pass an empty problem; text already in it would count as a failure here. On success
    // the caller owns the descriptor and closes it.
    if (problem.isEmpty())
        return fd;
    ::close(fd);
    return -1;
}

QString regularFileProblem(const QString &path)
{
    QString problem;
    const int fd = openRegularFile(path, problem);
    if (fd >= 0)
        ::close(fd);
    return problem;
}

CredentialsResult loadCredentials(const QString &path)
{
    if (!path.isEmpty())
        return fromFile(path);
    CredentialsResult result;
    Credentials credentials;
    credentials.user = qgetenv("TARAVOX_MQTT_USERNAME");
    credentials.password = takePasswordFromEnvironment();
    // A user name alone is enough. With neither variable set, both credentials and error stay
    // empty, which means anonymous.
    if (!credentials.user.isEmpty())
        result.credentials = credentials;
    else if (!credentials.password.isEmpty())
        result.error = QStringLiteral("TARAVOX_MQTT_PASSWORD is set but TARAVOX_MQTT_USERNAME is not");
    return result;
}

}  // namespace mqtt
