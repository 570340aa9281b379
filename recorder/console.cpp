#include "console.h"

#include "termination_signals.h"

#include <sys/ioctl.h>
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

}  // namespace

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
        writeLine(text);
}

void Console::error(const QString &text)
{
    writeLine(text);
}

void Console::writeLine(const QString &text)
{
    clearStatus();
    writeAll(QStringLiteral("taravox_read: %1\n").arg(text).toLocal8Bit());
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

void Console::handleQtMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (current)
        current->clearStatus();
    const QString line = qFormatLogMessage(type, context, message);
    writeAll((line + QLatin1Char('\n')).toLocal8Bit());
    if (type == QtFatalMsg)
        ::abort();
}

}  // namespace recorder
