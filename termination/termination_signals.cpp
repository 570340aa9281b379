#include "termination_signals.h"

#include <QLoggingCategory>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iterator>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

namespace termination {

namespace {

Q_LOGGING_CATEGORY(lcSignals, "taravox.signals", QtWarningMsg)

constexpr int Handled[] = {SIGINT, SIGTERM, SIGHUP};

// Interrupts the thread that handles the signals. Its default is to be
// ignored, so a wake-up that comes after we let go of it does no harm.
constexpr int WakeSignal = SIGURG;
// A blocking call, once a termination signal has come, is woken this often
// until it gives up: the first wake-up soon, for a call that began just
// after the signal was handled, then again in case one was missed.
constexpr timespec FirstWake{0, 1'000'000}, NextWake{0, 100'000'000};

int signalPipe[2] = {-1, -1};
std::atomic<bool> anySignal{false};
timer_t wakeTimer{};
bool haveWakeTimer = false;
// What each signal did before we took it, given back when we let go; and
// whether we took it at all.
struct sigaction previousAction[std::size(Handled)];
bool taken[std::size(Handled)] = {};
struct sigaction previousWake {};

extern "C" void onTerminationSignal(int signalNumber)
{
    const int savedErrno = errno;
    anySignal.store(true);
    const auto byte = static_cast<unsigned char>(signalNumber);
    // Non-blocking: should the pipe ever be full, a signal is already waiting in it.
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    // The signal may have come to another thread, or just before a blocking
    // call: the handling thread is woken from it all the same.
    if (haveWakeTimer) {
        const itimerspec wakes{NextWake, FirstWake};
        ::timer_settime(wakeTimer, 0, &wakes, nullptr);
    }
    errno = savedErrno;
}

extern "C" void onWake(int)
{
    // Nothing to do: arriving is the point, as it ends a blocking call with EINTR.
}

// The wake-ups go to this thread alone: the one whose event loop reads the
// pipe, and whose blocking writes must give up.
void makeWakeTimer()
{
    struct sigaction action {};
    action.sa_handler = onWake;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;   // no SA_RESTART: the point is to end the call
    ::sigaction(WakeSignal, &action, &previousWake);
    sigevent event {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = WakeSignal;
    event._sigev_un._tid = ::gettid();
    haveWakeTimer = ::timer_create(CLOCK_MONOTONIC, &event, &wakeTimer) == 0;
    if (!haveWakeTimer) {
        qCWarning(lcSignals).noquote() << "cannot make the wake-up timer:" << std::strerror(errno);
        ::sigaction(WakeSignal, &previousWake, nullptr);
    }
}

void dropWakeTimer()
{
    if (!std::exchange(haveWakeTimer, false))
        return;
    ::timer_delete(wakeTimer);
    ::sigaction(WakeSignal, &previousWake, nullptr);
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
    anySignal.store(false);
    makeWakeTimer();
    takeSignals();
}

TerminationSignals::~TerminationSignals()
{
    if (!notifier_)
        return;
    giveSignalsBack();
    dropWakeTimer();
    delete notifier_;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

bool TerminationSignals::anyReceived()
{
    return anySignal.load();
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
