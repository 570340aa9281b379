/*
 * Keeps a non-blocking pipe open for as long as the signal handler is installed. The constructor
 * makes the pipe before it sets the handler, and readPipe() turns the waiting bytes into
 * received() on the event loop.
 */
#include "stop_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace reader {

namespace {

constexpr int Stoppers[] = {SIGINT, SIGTERM, SIGHUP};
volatile sig_atomic_t writeEnd = -1;

void onSignal(int signalNumber)
{
    // write() may change errno, which the interrupted code could be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signalNumber);
    if (writeEnd >= 0)
        [[maybe_unused]] const ssize_t k = ::write(writeEnd, &byte, 1);   // full pipe: one is there already
    errno = saved;
}

}  // namespace

StopSignals::StopSignals(QObject *parent) : QObject(parent)
{
    if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0)
        qFatal("cannot make the signal pipe");
    writeEnd = pipe_[1];
    notifier_ = new QSocketNotifier(pipe_[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &StopSignals::readPipe);

    struct sigaction action {};
    action.sa_handler = &onSignal;
    sigemptyset(&action.sa_mask);
    // Restarted where the kernel can; the waits that cannot be (poll) retry
    // on EINTR with what is left of their time.
    action.sa_flags = SA_RESTART;
    for (int s : Stoppers)
        ::sigaction(s, &action, nullptr);
}

StopSignals::~StopSignals()
{
    // The default action comes back before the pipe closes, so a late signal cannot write to a
    // descriptor number that may by then belong to another file.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int s : Stoppers)
        ::sigaction(s, &action, nullptr);
    writeEnd = -1;
    delete notifier_;
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void StopSignals::readPipe()
{
    unsigned char byte = 0;
    int last = 0;
    // Signals waiting together give one received() with the last number: SIGINT then SIGTERM
    // reports SIGTERM.
    while (::read(pipe_[0], &byte, 1) == 1)
        last = byte;
    if (last)
        Q_EMIT received(last);
}

}  // namespace reader
