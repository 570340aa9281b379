/*
 * Turns SIGINT, SIGTERM and SIGHUP into a Qt signal by way of a pipe. The handler writes the
 * signal's number as one byte, and a notifier on the read end has readPipe() emit received() from
 * the event loop, where ordinary code may run. The pipe belongs to the whole process, so one
 * object at a time holds it, and a set notifier_ marks the one that does.
 */
#include "termination_signals.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace panel {

namespace {

Q_LOGGING_CATEGORY(lcSignals, "taravox.panel.signals", QtWarningMsg)

constexpr int Handled[] = {SIGINT, SIGTERM, SIGHUP};

int signalPipe[2] = {-1, -1};

extern "C" void onTerminationSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: should the pipe ever be full, a signal is already waiting in it.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void setHandlers(void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;   // a poll's wait goes on as if nothing had happened
    for (const int signalNumber : Handled)
        ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

TerminationSignals::TerminationSignals(QObject *parent) : QObject(parent)
{
    if (signalPipe[0] >= 0) {
        qCWarning(lcSignals) << "termination signals are already handled in this process";
        return;
    }
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        qCWarning(lcSignals).noquote() << "cannot handle termination signals:" << std::strerror(errno);
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    notifier_ = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::readPipe);
    // Installed last, so that a signal finds the pipe open.
    setHandlers(onTerminationSignal);
}

TerminationSignals::~TerminationSignals()
{
    if (!notifier_)
        return;
    // The handlers go before the pipe does, or a later signal would write to a closed descriptor.
    setHandlers(SIG_DFL);
    delete notifier_;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void TerminationSignals::readPipe()
{
    unsigned char byte = 0;
    // Several signals may wait behind one activation; the emptied pipe returns -1 and ends the
    // loop.
    while (::read(signalPipe[0], &byte, 1) == 1) {
        qCDebug(lcSignals).noquote() << "received" << strsignal(byte);
        emit received(byte);
    }
}

}  // namespace panel
