#include "termination_signals.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace termination {

namespace {

Q_LOGGING_CATEGORY(lcSignals, "taravox.signals", QtWarningMsg)

constexpr int Handled[] = {SIGINT, SIGTERM, SIGHUP};

int signalPipe[2] = {-1, -1};
// What each signal did before we took it, given back when we let go; and
// whether we took it at all.
struct sigaction previousAction[std::size(Handled)];
bool taken[std::size(Handled)] = {};

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    const auto byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: should the pipe ever be full, a signal is already waiting in it.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

void takeSignals()
{
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;   // a poll's wait goes on as if nothing had happened
    for (std::size_t i = 0; i < std::size(Handled); ++i) {
        ::sigaction(Handled[i], nullptr, &previousAction[i]);
        // Whoever started us ignored it on purpose: nohup ignores SIGHUP so
        // that a run outlives the login, and a shell without job control
        // keeps Ctrl+C away from what it runs in the background.
        taken[i] = previousAction[i].sa_handler != SIG_IGN;
        if (taken[i])
            ::sigaction(Handled[i], &action, nullptr);
        else
            qCDebug(lcSignals).noquote() << strsignal(Handled[i]) << "was ignored from the start and stays so";
    }
}

void giveSignalsBack()
{
    for (std::size_t i = 0; i < std::size(Handled); ++i)
        if (std::exchange(taken[i], false))
            ::sigaction(Handled[i], &previousAction[i], nullptr);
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
    takeSignals();
}

TerminationSignals::~TerminationSignals()
{
    if (!notifier_)
        return;
    giveSignalsBack();
    delete notifier_;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void TerminationSignals::readPipe()
{
    unsigned char byte = 0;
    while (::read(signalPipe[0], &byte, 1) == 1) {
        qCDebug(lcSignals).noquote() << "received" << strsignal(byte);
        emit received(byte);
    }
}

}  // namespace termination
