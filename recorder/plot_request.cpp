#include "plot_request.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace recorder {

namespace {

constexpr int Handled[] = {SIGINT, SIGTERM, SIGHUP};
// Rows handed over at a time: the pipe is fed as the drawing program reads.
constexpr std::size_t RowsAtATime = 4096;
// It takes under two seconds for a week of readings; this long is a hang.
constexpr auto LongestDrawing = std::chrono::seconds(60);

volatile sig_atomic_t signalsWhileDrawing = 0;
// Written to for each: a signal may come to another thread than the waiting one.
int signalWake = -1;

extern "C" void onSignalWhileDrawing(int)
{
    const int savedErrno = errno;
    signalsWhileDrawing = signalsWhileDrawing + 1;
    [[maybe_unused]] const ssize_t w = ::write(signalWake, "", 1);
    errno = savedErrno;
}

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// While the plot is drawn the termination signals are counted here instead
// of ending the run: they are blocked but during the wait, which they
// interrupt, and whatever handled them before has them back afterwards. A
// signal that was ignored stays ignored.
class SignalsWhileDrawing {
public:
    SignalsWhileDrawing()
    {
        sigset_t handled;
        sigemptyset(&handled);
        for (int s : Handled)
            sigaddset(&handled, s);
        pthread_sigmask(SIG_BLOCK, &handled, &previousMask_);
        waitMask_ = previousMask_;
        signalsWhileDrawing = 0;
        if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
            wake_[0] = wake_[1] = -1;
        signalWake = wake_[1];
        struct sigaction counting {};
        counting.sa_handler = onSignalWhileDrawing;
        sigemptyset(&counting.sa_mask);
        for (std::size_t i = 0; i < std::size(Handled); ++i) {
            ::sigaction(Handled[i], nullptr, &previous_[i]);
            taken_[i] = (previous_[i].sa_flags & SA_SIGINFO) || previous_[i].sa_handler != SIG_IGN;
            if (taken_[i]) {
                ::sigaction(Handled[i], &counting, nullptr);
                sigdelset(&waitMask_, Handled[i]);
            }
        }
    }
    ~SignalsWhileDrawing()
    {
        for (std::size_t i = 0; i < std::size(Handled); ++i)
            if (taken_[i])
                ::sigaction(Handled[i], &previous_[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &previousMask_, nullptr);
        signalWake = -1;
        for (int fd : wake_)
            if (fd >= 0)
                ::close(fd);
    }
    SignalsWhileDrawing(const SignalsWhileDrawing &) = delete;
    SignalsWhileDrawing &operator=(const SignalsWhileDrawing &) = delete;

    const sigset_t &waitMask() const { return waitMask_; }
    const sigset_t &previousMask() const { return previousMask_; }
    // Readable after a signal.
    int wakeFd() const { return wake_[0]; }
    int count() const
    {
        char drained[64];
        while (::read(wake_[0], drained, sizeof drained) > 0) {
        }
        return signalsWhileDrawing;
    }

private:
    int wake_[2] = {-1, -1};
    sigset_t previousMask_, waitMask_;
    struct sigaction previous_[std::size(Handled)];
    bool taken_[std::size(Handled)] = {};
};

// The drawing program, reading its rows from `input`. In a process group of
// its own, so that Ctrl-C and a closing terminal reach the reader alone,
// which decides; and so that stopping it stops all of it. -1 with the
// reason in error when it cannot be run.
pid_t startDrawing(const QString &program, const QStringList &arguments, int input, const sigset_t &mask,
                   QString &error)
{
    const QByteArray path = QFile::encodeName(program);
    std::vector<QByteArray> words{path};
    for (const QString &a : arguments)
        words.push_back(a.toLocal8Bit());
    std::vector<char *> argv;
    for (QByteArray &w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);

    int execFailed[2];
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (devNull < 0 || ::pipe2(execFailed, O_CLOEXEC) != 0) {
        error = systemError(errno);
        if (devNull >= 0)
            ::close(devNull);
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGTTOU, &ignore, nullptr);   // its error line reaches the terminal from the background too
        pthread_sigmask(SIG_SETMASK, &mask, nullptr);
        ::dup2(input, STDIN_FILENO);
        ::dup2(devNull, STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        const int e = errno;
        [[maybe_unused]] const ssize_t w = ::write(execFailed[1], &e, sizeof e);
        ::_exit(127);
    }
    const int forkError = errno;
    ::close(devNull);
    ::close(execFailed[1]);
    // The child's errno if exec() failed; the end of the pipe, closed on exec,
    // if it succeeded. A signal may interrupt the wait for either.
    int e = 0;
    ssize_t got = -1;
    while (pid > 0 && (got = ::read(execFailed[0], &e, sizeof e)) < 0 && errno == EINTR) {
    }
    const bool failed = pid < 0 || got == ssize_t(sizeof e);
    ::close(execFailed[0]);
    if (failed) {
        error = systemError(pid < 0 ? forkError : e);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}

// Feeds the rows to the drawing program as it takes them, and waits for its
// end. False when it had to be stopped: a second signal, or a hang.
class Drawing {
public:
    Drawing(const rows::PlotSamples &samples, pid_t pid, int input)
        : samples_(samples), pid_(pid), input_(input), pending_(rows::plotInputHeader())
    {
        ::fcntl(input_, F_SETFL, ::fcntl(input_, F_GETFL) | O_NONBLOCK);
    }
    ~Drawing()
    {
        closeInput();
        if (pidfd_ >= 0)
            ::close(pidfd_);
    }

    // The exit status as waitpid() gives it, or none when it was stopped.
    std::optional<int> wait(const SignalsWhileDrawing &signals_, int signalsToStop, QString &error)
    {
        // Debian 12's C library declares pidfd_open() for C only.
        pidfd_ = int(::syscall(SYS_pidfd_open, pid_, 0));
        if (pidfd_ < 0) {
            error = QStringLiteral("cannot wait for it: %1").arg(systemError(errno));
            stop();
            return std::nullopt;
        }
        const auto deadline = std::chrono::steady_clock::now() + LongestDrawing;
        for (;;) {
            refill();
            pollfd fds[3] = {{pidfd_, POLLIN, 0}, {signals_.wakeFd(), POLLIN, 0}, {input_, POLLOUT, 0}};
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                deadline - std::chrono::steady_clock::now());
            const timespec timeout{time_t(std::max<qint64>(0, left.count()) / 1'000'000'000),
                                   long(std::max<qint64>(0, left.count()) % 1'000'000'000)};
            const int ready = ::ppoll(fds, input_ >= 0 ? 3 : 2, &timeout, &signals_.waitMask());
            if ((ready < 0 && errno == EINTR) || (ready > 0 && fds[1].revents)) {
                if (signals_.count() >= signalsToStop) {
                    stop();
                    error = QStringLiteral("interrupted while drawing the plot");
                    return std::nullopt;
                }
                continue;
            }
            if (ready == 0 || (ready < 0 && errno != EINTR)) {
                stop();
                error = QStringLiteral("it did not finish");
                return std::nullopt;
            }
            if (fds[0].revents)
                return reap();
            if (input_ >= 0 && fds[2].revents)
                write(fds[2].revents);
        }
    }

private:
    void refill()
    {
        if (input_ < 0 || offset_ < pending_.size())
            return;
        if (next_ == samples_.size()) {
            closeInput();   // the end of the rows
            return;
        }
        const std::size_t to = std::min(samples_.size(), next_ + RowsAtATime);
        pending_ = rows::plotInputRows(samples_, next_, to);
        next_ = to;
        offset_ = 0;
    }
    void write(short events)
    {
        const ssize_t k = (events & POLLOUT) ? ::write(input_, pending_.constData() + offset_,
                                                       std::size_t(pending_.size() - offset_))
                                             : -1;
        if (k > 0)
            offset_ += k;
        else if (!(events & POLLOUT) || (errno != EAGAIN && errno != EINTR))
            closeInput();   // it stopped reading; its end says why
    }
    void closeInput()
    {
        if (input_ >= 0)
            ::close(input_);
        input_ = -1;
    }
    void stop()
    {
        ::kill(-pid_, SIGKILL);
        reap();
    }
    int reap()
    {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
    }

    const rows::PlotSamples &samples_;
    pid_t pid_;
    int input_;
    int pidfd_ = -1;
    QByteArray pending_;
    qsizetype offset_ = 0;
    std::size_t next_ = 0;
};

}  // namespace

QString plotProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/taravox_plot");
}

bool plotCanBeDrawn(const QString &path, QString &error)
{
    if (path.isEmpty())
        return true;
    const QFileInfo file(path);
    const QString folder = file.absolutePath();
    if (::access(QFile::encodeName(folder).constData(), W_OK | X_OK) != 0) {
        error = QStringLiteral("cannot write the plot to %1: %2: %3").arg(path, folder, systemError(errno));
        return false;
    }
    if (file.isDir()) {
        error = QStringLiteral("cannot write the plot to %1: it is a folder").arg(path);
        return false;
    }
    const QString program = plotProgram();
    if (::access(QFile::encodeName(program).constData(), X_OK) != 0) {
        error = QStringLiteral("cannot draw the plot: cannot run %1: %2").arg(program, systemError(errno));
        return false;
    }
    return true;
}

bool requestPlot(const QString &path, const QString &title, const rows::PlotSamples &samples, RunEnd runEnd,
                 QString &error)
{
    // taravox_plot draws no picture of nothing, and would name its standard input.
    if (samples.empty()) {
        error = QStringLiteral("cannot draw the plot: no polls to draw, %1 not written").arg(path);
        return false;
    }
    const QString program = plotProgram();
    int rows[2];
    if (::pipe2(rows, O_CLOEXEC) != 0) {
        error = QStringLiteral("cannot draw the plot: %1").arg(systemError(errno));
        return false;
    }
    const SignalsWhileDrawing signals_;
    QString why;
    const pid_t pid = startDrawing(program, {QStringLiteral("--title"), title, QStringLiteral("-o"), path}, rows[0],
                                   signals_.previousMask(), why);
    ::close(rows[0]);
    if (pid < 0) {
        ::close(rows[1]);
        error = QStringLiteral("cannot draw the plot: cannot run %1: %2").arg(program, why);
        return false;
    }
    Drawing drawing(samples, pid, rows[1]);
    const std::optional<int> status = drawing.wait(signals_, runEnd == RunEnd::BySignal ? 1 : 2, why);
    if (!status) {
        error = QStringLiteral("cannot draw the plot: %1, %2 not written").arg(why, path);
        return false;
    }
    if (WIFSIGNALED(*status)) {
        error = QStringLiteral("cannot draw the plot: %1 ended on %2").arg(program, QString::fromLocal8Bit(strsignal(WTERMSIG(*status))));
        return false;
    }
    // Otherwise it has said why it failed.
    return WEXITSTATUS(*status) == 0;
}

}  // namespace recorder
