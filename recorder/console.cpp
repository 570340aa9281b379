#include "console.h"

#include "termination_signals.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace recorder {

namespace {

Console *current = nullptr;

void writeAll(const QByteArray &bytes)
{
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t k = ::write(STDERR_FILENO, bytes.constData() + done, std::size_t(bytes.size() - done));
        // Woken from a blocked standard error after a stop signal: nobody reads it.
        if (k < 0 && errno == EINTR && !termination::TerminationSignals::anyReceived())
            continue;
        if (k <= 0)
            return;   // nowhere left to say anything
        done += k;
    }
}

// Back to the start of the line and erase it.
constexpr char EraseLine[] = "\r\033[K";

// A status line longer than the terminal wraps, and erasing the line then
// leaves its first part behind. The width is asked at each refresh, which
// comes at least once a second, so the line follows a resize.
QString fittedToTerminal(const QString &text)
{
    winsize size {};
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return text;   // a terminal that does not say
    // One column short of the edge: some terminals wrap on the last one.
    return text.left(qsizetype(size.ws_col) - 1);
}

Priority priorityOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return Priority::Debug;
    case QtInfoMsg: return Priority::Info;
    case QtWarningMsg: return Priority::Warning;   // a link or a server gone, and back
    case QtCriticalMsg: return Priority::Error;
    case QtFatalMsg: return Priority::Critical;
    }
    return Priority::Warning;
}

}  // namespace

bool standardErrorIsJournal()
{
    static const bool journal = [] {
        const QByteArray stream = qgetenv("JOURNAL_STREAM");
        const qsizetype colon = stream.indexOf(':');
        bool deviceOk = false, inodeOk = false;
        const qulonglong device = stream.left(colon).toULongLong(&deviceOk);
        const qulonglong inode = stream.mid(colon + 1).toULongLong(&inodeOk);
        struct stat st {};
        return colon > 0 && deviceOk && inodeOk && ::fstat(STDERR_FILENO, &st) == 0 && qulonglong(st.st_dev) == device
            && qulonglong(st.st_ino) == inode;
    }();
    return journal;
}

const char *journalPrefix(Priority priority)
{
    static const char *const prefixes[] = {"<0>", "<1>", "<2>", "<3>", "<4>", "<5>", "<6>", "<7>"};
    return standardErrorIsJournal() ? prefixes[int(priority)] : "";
}

Console::Console(bool quiet) : quiet_(quiet), statusLine_(!quiet && ::isatty(STDERR_FILENO))
{
    // The links' warnings would otherwise land in the middle of the status line.
    current = this;
    previous_ = qInstallMessageHandler(&Console::handleQtMessage);
}

Console::~Console()
{
    clearStatus();
    qInstallMessageHandler(previous_);
    current = nullptr;
}

void Console::say(const QString &text)
{
    if (!quiet_)
        writeLine(Priority::Info, text);
}

void Console::notice(const QString &text)
{
    if (!quiet_)
        writeLine(Priority::Notice, text);
}

void Console::error(const QString &text)
{
    writeLine(Priority::Error, text);
}

void Console::writeLine(Priority priority, const QString &text)
{
    clearStatus();
    writeAll(journalPrefix(priority) + QStringLiteral("taravox_read: %1\n").arg(text).toLocal8Bit());
}

void Console::showStatus(const QString &text)
{
    if (!statusLine_)
        return;
    writeAll(QByteArray(EraseLine) + fittedToTerminal(text).toLocal8Bit());
    statusShown_ = true;
}

void Console::clearStatus()
{
    if (!statusShown_)
        return;
    writeAll(EraseLine);
    statusShown_ = false;
}

void Console::takeQtMessages()
{
    qInstallMessageHandler(&Console::handleQtMessage);
}

void Console::handleQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (current)
        current->clearStatus();
    const QString line = qFormatLogMessage(type, context, message);
    writeAll(journalPrefix(priorityOf(type)) + (line + QLatin1Char('\n')).toLocal8Bit());
    if (type == QtFatalMsg)
        ::abort();
}

}  // namespace recorder
