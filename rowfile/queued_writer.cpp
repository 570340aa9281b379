#include "queued_writer.h"

#include <QMetaObject>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>

Q_LOGGING_CATEGORY(lcRowFile, "taravox.rowfile", QtWarningMsg)

namespace rowfile {

struct QueuedWriter::Shared {
    std::unique_ptr<RowWriter> writer;
    bool waitsForRoom = false;   // a socket: poll before writing
    int wake = -1;               // eventfd: let go of an output that takes nothing

    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Job> jobs;        // under mutex, as is all below
    qsizetype bytes = 0, capacity = 0;
    bool stopping = false, done = false, stuckAtEnd = false;
    QObject *target = nullptr;   // told of a failure; none once the owner lets go
    qint64 written = 0, dropped = 0, unwritten = 0;
    RowWriter::Result failure = RowWriter::Result::Written;
    QString error;

    ~Shared()
    {
        if (wake >= 0)
            ::close(wake);
    }
};

QueuedWriter::QueuedWriter(std::unique_ptr<RowWriter> writer, qsizetype capacityBytes, QObject *parent)
    : QObject(parent), shared_(std::make_shared<Shared>()), name_(writer->name()), terminal_(writer->isTerminal())
{
    shared_->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // A pipe's or a FIFO's writes wait where a wake-up can end the wait; a
    // file's write goes straight to the disk. What cannot be opened again
    // non-blocking (a socket) is waited for before each write instead.
    shared_->waitsForRoom = !writer->isRegularFile() && !writer->waitForRoomOr(shared_->wake);
    shared_->writer = std::move(writer);
    shared_->capacity = capacityBytes;
    shared_->target = this;
    std::thread(run, shared_).detach();
}

QueuedWriter::~QueuedWriter()
{
    finish(0);
}

void QueuedWriter::writeHeader(rows::RowFormat format)
{
    std::lock_guard lock(shared_->mutex);
    shared_->jobs.push_back({{}, 0, format});
    shared_->changed.notify_all();
}

void QueuedWriter::push(const QByteArray &line, qint64 msecsSinceEpoch)
{
    bool firstDrop = false;
    {
        std::lock_guard lock(shared_->mutex);
        if (shared_->failure != RowWriter::Result::Written || shared_->stopping) {
            ++shared_->unwritten;
            return;
        }
        while (!shared_->jobs.empty() && shared_->bytes + line.size() > shared_->capacity) {
            if (shared_->jobs.front().header)
                break;   // never dropped: it is small, and the file needs it
            shared_->bytes -= shared_->jobs.front().line.size();
            shared_->jobs.pop_front();
            firstDrop = shared_->dropped++ == 0;
            ++shared_->unwritten;
        }
        shared_->jobs.push_back({line, msecsSinceEpoch, std::nullopt});
        shared_->bytes += line.size();
    }
    // Outside the lock, so that the thread does not wake only to wait for it.
    shared_->changed.notify_all();
    if (firstDrop)
        qCWarning(lcRowFile).noquote() << QStringLiteral("%1 has not taken rows for a while: %2 MiB of them wait; "
                                                         "dropping the oldest from now on")
                                              .arg(name_)
                                              .arg(shared_->capacity / (1024 * 1024));
}

void QueuedWriter::run(std::shared_ptr<Shared> s)
{
    // The run's thread takes the stop signals and their wake-ups.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Named, so that a count of the program's threads says which one this is.
    pthread_setname_np(pthread_self(), "row file");

    std::unique_lock lock(s->mutex);
    for (;;) {
        s->changed.wait(lock, [&] { return !s->jobs.empty() || s->stopping; });
        if (s->jobs.empty())
            break;
        // Taken out before it is written, so that push() never drops the
        // row under way.
        const Job job = std::move(s->jobs.front());
        s->jobs.pop_front();
        s->bytes -= job.line.size();
        lock.unlock();
        const RowWriter::Result result = write(*s, job);
        lock.lock();
        if (result == RowWriter::Result::Written) {
            s->written += job.header ? 0 : 1;
            continue;
        }
        s->unwritten += job.header ? 0 : 1;
        if (result == RowWriter::Result::Interrupted)   // let go of at the end
            break;
        s->failure = result;
        s->error = s->writer->error();
        if (s->target)
            QMetaObject::invokeMethod(s->target, "reportFailure", Qt::QueuedConnection);
        break;
    }
    for (const Job &job : s->jobs)
        s->unwritten += job.header ? 0 : 1;
    s->jobs.clear();
    s->bytes = 0;
    s->done = true;
    s->changed.notify_all();
}

RowWriter::Result QueuedWriter::write(Shared &s, const Job &job)
{
    if (s.waitsForRoom) {
        pollfd fds[] = {{s.writer->fd(), POLLOUT, 0}, {s.wake, POLLIN, 0}};
        while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
        }
        if (fds[1].revents & POLLIN)
            return RowWriter::Result::Interrupted;
    }
    return job.header ? s.writer->writeHeader(*job.header) : s.writer->writeRow(job.line, job.msecs);
}

void QueuedWriter::reportFailure()
{
    RowWriter::Result result;
    QString error;
    {
        std::lock_guard lock(shared_->mutex);
        result = shared_->failure;
        error = shared_->error;
    }
    Q_EMIT failed(result, error);
}

void QueuedWriter::finish(int waitMs)
{
    if (finished_)
        return;
    finished_ = true;
    std::unique_lock lock(shared_->mutex);
    shared_->target = nullptr;
    shared_->stopping = true;
    shared_->changed.notify_all();
    if (!shared_->changed.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return shared_->done; })) {
        // Let go of an output that takes nothing: a pipe's wait ends now; a
        // write stuck in a hung file system ends when it ends, and the
        // thread with it, holding only what it shares with us.
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(shared_->wake, &one, sizeof one);
        shared_->changed.wait_for(lock, std::chrono::milliseconds(100), [&] { return shared_->done; });
    }
    // Whatever still waits was never written, whether or not the thread is
    // still stuck with it.
    if (!shared_->done) {
        for (const Job &job : shared_->jobs)
            shared_->unwritten += job.header ? 0 : 1;
        shared_->jobs.clear();
        shared_->stuckAtEnd = true;
    }
}

qint64 QueuedWriter::written() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->written;
}

qint64 QueuedWriter::dropped() const
{
    std::lock_guard lock(shared_->mutex);
    return shared_->dropped;
}

qint64 QueuedWriter::unwritten() const
{
    std::lock_guard lock(shared_->mutex);
    // The row a stuck thread holds has not been written either.
    return shared_->unwritten + (shared_->stuckAtEnd ? 1 : 0);
}

}  // namespace rowfile
