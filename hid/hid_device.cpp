#include "hid_device.h"

#include "hid_controller.h"
#include "hid_helpers.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcHid, "taravox.hid", QtWarningMsg)

namespace hid {

namespace {

// Any hidraw read returns at most one report; this is enough for a device
// whose descriptor told us nothing usable.
constexpr qsizetype FallbackReadSize = 64;

struct Drained {
    int reports = 0;
    int error = 0;   // the read's errno, other than running out of reports
};

// Reads away the input reports queued on a non-blocking node. Bounded, so a
// device that never stops talking cannot hold the caller here.
Drained drainQueued(int fd, qsizetype reportSize)
{
    Drained drained;
    QByteArray scratch(reportSize, Qt::Uninitialized);
    for (int i = 0; i < 256; ++i) {
        const ssize_t k = ::read(fd, scratch.data(), std::size_t(scratch.size()));
        if (k > 0) {
            ++drained.reports;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN)
            drained.error = errno;
        break;
    }
    return drained;
}

}  // namespace

// The kernel holds a write until the device has taken the report, up to
// KernelWriteBound. This thread does the waiting, so that its caller can
// give up sooner; it owns the descriptor while a write is under way. The
// caller does not wait for it: it waits for the reply, which can only come
// once the report is taken, and the thread wakes it only for a write that
// failed, through `failed`, which the caller polls beside the node. So a
// poll costs the thread one wake-up for the job and the kernel's own for
// the write, and the caller only the one for the reply. On a cadence the
// thread wakes at each moment by itself instead of for a job, and a caller
// that comes a little after finds the reply there: nobody wakes anybody.
struct HidDevice::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    int fd = -1;
    int failed = -1;              // eventfd: readable once a write has failed, until the next job
    QByteArray report;
    bool jobReady = false;        // handed over, not started
    // A cadence: the same report at each moment of first + k * period.
    std::chrono::steady_clock::time_point first{};
    std::chrono::steady_clock::duration period{};   // zero: one write, at once
    std::chrono::steady_clock::time_point next{};   // the cadence's next write
    qsizetype readSize = 0;       // of one input report, to throw queued ones away
    quint64 cadenceWrites = 0;    // gone to the kernel, and when the latest did
    std::chrono::steady_clock::time_point lastCadenceWrite{};
    bool pending = false;         // handed over, not finished
    bool closeWhenDone = false;   // the device let go of the node meanwhile
    bool quit = false;
    ssize_t result = 0;
    int error = 0;

    Writer() : failed(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}
    ~Writer()
    {
        if (failed >= 0)
            ::close(failed);
    }

    // Under the mutex, before a new job: a failure told of belongs to the last one.
    void forgetFailure()
    {
        eventfd_t count = 0;
        ::eventfd_read(failed, &count);
    }

    // Under the mutex, with a cadence: sleeps till its next moment, then
    // throws away what the node has queued and notes the write. False when
    // the cadence was stopped or the thread is told to quit meanwhile.
    bool waitForMoment(std::unique_lock<std::mutex> &lock)
    {
        using Clock = std::chrono::steady_clock;
        // A cadence stopped meanwhile may already have a single report in
        // its place, which goes at once; `next` is read afresh at each turn,
        // so a cadence started again waits for its own first moment.
        const auto over = [&] { return quit || !jobReady || period == Clock::duration{}; };
        while (!over() && Clock::now() < next)
            changed.wait_until(lock, next);
        if (over())
            return false;
        const Clock::time_point now = Clock::now();
        // The moment after this one on the grid, however late this one is.
        next = first + ((now - first) / period + 1) * period;
        forgetFailure();
        drainQueued(fd, readSize);
        ++cadenceWrites;
        lastCadenceWrite = now;
        changed.notify_all();   // a caller that hurried this one waits for it
        return true;
    }

    static void run(std::shared_ptr<Writer> self)
    {
        ::pthread_setname_np(::pthread_self(), "hid writer");
        Writer &w = *self;
        std::unique_lock lock(w.mutex);
        for (;;) {
            w.changed.wait(lock, [&] { return w.quit || w.jobReady; });
            if (!w.jobReady)
                return;
            if (w.period != std::chrono::steady_clock::duration{} && !w.waitForMoment(lock)) {
                if (w.quit)
                    return;
                continue;
            }
            w.jobReady = w.period != std::chrono::steady_clock::duration{};
            w.pending = true;
            const int fd = w.fd;
            const QByteArray report = w.report;
            lock.unlock();
            ssize_t k = -1;
            do
                k = ::write(fd, report.constData(), std::size_t(report.size()));
            while (k < 0 && errno == EINTR);
            const int error = k < 0 ? errno : 0;
            lock.lock();
            w.result = k;
            w.error = error;
            w.pending = false;
            if (k != report.size())
                ::eventfd_write(w.failed, 1);
            if (w.closeWhenDone) {
                ::close(fd);
                w.closeWhenDone = false;
            }
            // Only writeOutputReport() and a reply that came first wait on
            // this; without a waiter it costs no system call.
            w.changed.notify_all();
        }
    }
};

HidDevice::HidDevice(HidController &controller, QString syspath, QString devnode, quint16 vendorId,
                     quint16 productId, std::optional<HidCapabilities> capabilities)
    : controller_(controller),
      syspath_(std::move(syspath)),
      devnode_(std::move(devnode)),
      vendorId_(vendorId),
      productId_(productId),
      capabilities_(std::move(capabilities))
{
}

HidDevice::~HidDevice()
{
    closeNode();
    if (!writer_)
        return;
    bool stillWriting = false;
    {
        std::lock_guard lock(writer_->mutex);
        writer_->quit = true;
        stillWriting = writer_->pending;
    }
    writer_->changed.notify_all();
    // A write the device never takes ends when the kernel gives up on it;
    // nobody waits for that.
    if (stillWriting)
        writer_->thread.detach();
    else
        writer_->thread.join();
}

bool HidDevice::open()
{
    if (fd_ >= 0)
        return true;
    const int fd = ::open(devnode_.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        // Said once per device: the holder retries on every request.
        if (!openFailureReported_) {
            openFailureReported_ = true;
            QString message = QStringLiteral("cannot open %1: %2").arg(quoted(devnode_), errorText(err));
            if (err == EACCES || err == EPERM)
                message += QStringLiteral(
                    "; to give the desktop user access, install the udev rule packaging/70-taravox.rules into"
                    " /etc/udev/rules.d/ and replug the counter; for a login without a seat, such as over SSH,"
                    " add the user to the plugdev group (sudo adduser $USER plugdev) and log in again");
            qCWarning(lcHid).noquote() << message;
        }
        return false;
    }
    // Every open file of a hidraw node gets a copy of every report, so two
    // programs polling one device would read each other's answers.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) {
            ::close(fd);
            heldElsewhere_ = true;
            if (!heldElsewhereReported_) {
                heldElsewhereReported_ = true;
                qCWarning(lcHid).noquote()
                    << QStringLiteral("%1 (%2:%3) is in use by another program; it is left to that program until it lets go")
                           .arg(quoted(devnode_))
                           .arg(vendorId_, 4, 16, QLatin1Char('0'))
                           .arg(productId_, 4, 16, QLatin1Char('0'));
            }
            return false;
        }
        // A node on a file system without locks is still ours to use.
        qCDebug(lcHid).noquote() << "cannot lock" << devnode_ << errorText(err);
    }
    heldElsewhere_ = false;
    fd_ = fd;
    qCDebug(lcHid).noquote() << "opened" << devnode_;
    if (!capabilities_)
        capabilities_ = capabilitiesFromNode(fd_, devnode_);
    return true;
}

bool HidDevice::isFreeAgain()
{
    const int fd = ::open(devnode_.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    if (free) {
        heldElsewhere_ = false;
        qCDebug(lcHid).noquote() << devnode_ << "was let go by the other program";
    }
    return free;
}

void HidDevice::closeNode()
{
    if (fd_ < 0)
        return;
    if (writer_) {
        std::lock_guard lock(writer_->mutex);
        // No write of a cadence may reach a descriptor closed, or reused, under it.
        if (writer_->period != std::chrono::steady_clock::duration{}) {
            writer_->period = {};
            writer_->jobReady = false;
        }
        if (writer_->pending && writer_->fd == fd_) {
            // The lock goes now, so that the node can be taken again, by us too.
            ::flock(fd_, LOCK_UN);
            writer_->closeWhenDone = true;
            fd_ = -1;
            return;
        }
    }
    ::close(fd_);
    fd_ = -1;
}

void HidDevice::markGone(const char *why)
{
    if (!pluggedIn_)
        return;
    pluggedIn_ = false;
    qCDebug(lcHid).noquote() << devnode_ << why << "- taken as removed";
    controller_.enumerateSoon();
}

void HidDevice::noteFailure(int error, const char *what)
{
    qCDebug(lcHid).noquote() << what << devnode_ << "failed:" << errorText(error);
    if (error == EIO || error == ENODEV)
        markGone(std::strerror(error));
}

qsizetype HidDevice::inputReadSize() const
{
    if (!capabilities_ || capabilities_->inputReportByteLength == 0)
        return FallbackReadSize;
    // hidraw puts the ID byte in front only for numbered input reports.
    return capabilities_->numberedInputReports ? capabilities_->inputReportByteLength
                                               : capabilities_->inputReportByteLength - 1;
}

bool HidDevice::isWritePending() const
{
    if (!writer_)
        return false;
    std::lock_guard lock(writer_->mutex);
    return writer_->pending;
}

bool HidDevice::sendOutputReport(QByteArrayView report)
{
    if (!handOver(report))
        return false;
    // Outside the lock, so that the thread does not wake only to wait for it.
    writer_->changed.notify_all();
    return true;
}

bool HidDevice::startOutputCadence(QByteArrayView report, std::chrono::steady_clock::time_point first,
                                   std::chrono::milliseconds period)
{
    if (period <= std::chrono::milliseconds::zero() || !handOver(report, first, period))
        return false;
    writer_->changed.notify_all();
    return true;
}

void HidDevice::stopOutputCadence()
{
    if (!writer_)
        return;
    std::lock_guard lock(writer_->mutex);
    if (writer_->period == std::chrono::steady_clock::duration{})
        return;
    writer_->period = {};
    writer_->jobReady = false;   // a write under way ends as it would
    writer_->changed.notify_all();
}

bool HidDevice::hasOutputCadence() const
{
    if (!writer_)
        return false;
    std::lock_guard lock(writer_->mutex);
    return writer_->period != std::chrono::steady_clock::duration{};
}

std::optional<std::chrono::steady_clock::time_point> HidDevice::takeCadenceWrite(std::chrono::milliseconds bound)
{
    if (!writer_)
        return std::nullopt;
    Writer &w = *writer_;
    std::unique_lock lock(w.mutex);
    if (w.cadenceWrites == cadenceWritesTaken_) {
        // Held up in a write the device has not taken: nothing can answer.
        if (w.period == std::chrono::steady_clock::duration{} || w.pending)
            return std::nullopt;
        qCDebug(lcHid).noquote() << "the request to" << devnode_ << "had not gone yet; it goes now";
        w.next = std::chrono::steady_clock::now();
        w.changed.notify_all();
        w.changed.wait_for(lock, bound, [&] { return w.cadenceWrites != cadenceWritesTaken_ || !w.jobReady; });
        if (w.cadenceWrites == cadenceWritesTaken_)
            return std::nullopt;
    }
    cadenceWritesTaken_ = w.cadenceWrites;
    return w.lastCadenceWrite;
}

bool HidDevice::handOver(QByteArrayView report, std::chrono::steady_clock::time_point first,
                         std::chrono::milliseconds period)
{
    if (!pluggedIn_ || report.isEmpty() || !open())
        return false;
    if (!writer_) {
        writer_ = std::make_shared<Writer>();
        writer_->thread = std::thread(&Writer::run, writer_);
    }
    Writer &w = *writer_;
    std::lock_guard lock(w.mutex);
    if (w.pending) {
        qCDebug(lcHid).noquote() << devnode_ << "has not taken the last report yet; this one is not sent";
        return false;
    }
    if (w.period != std::chrono::steady_clock::duration{}) {
        qCDebug(lcHid).noquote() << devnode_ << "has its reports on a cadence; this one is not sent";
        return false;
    }
    w.forgetFailure();
    w.fd = fd_;
    w.report = report.toByteArray();
    w.jobReady = true;
    w.period = period;
    if (period == std::chrono::milliseconds::zero()) {
        w.pending = true;
        return true;
    }
    // Nothing is being written till the cadence's first moment.
    w.first = w.next = first;
    w.readSize = inputReadSize();
    cadenceWritesTaken_ = w.cadenceWrites;
    return true;
}

bool HidDevice::writeOutputReport(QByteArrayView report, std::chrono::milliseconds bound)
{
    if (!sendOutputReport(report))
        return false;
    Writer &w = *writer_;
    std::unique_lock lock(w.mutex);
    if (!w.changed.wait_for(lock, bound, [&] { return !w.pending; })) {
        qCDebug(lcHid).noquote() << devnode_ << "did not take the report within" << bound.count() << "ms";
        return false;
    }
    const ssize_t k = w.result;
    const int error = w.error;
    lock.unlock();
    return wasTaken(k, error, report.size());
}

bool HidDevice::wasTaken(ssize_t k, int error, qsizetype size)
{
    if (k == size)
        return true;
    if (k < 0)
        noteFailure(error, "write to");
    else
        qCDebug(lcHid).noquote() << "short write to" << devnode_;
    return false;
}

void HidDevice::noteWriteFailure()
{
    std::unique_lock lock(writer_->mutex);
    const ssize_t k = writer_->result;
    const int error = writer_->error;
    const qsizetype size = writer_->report.size();
    writer_->forgetFailure();
    lock.unlock();
    wasTaken(k, error, size);
}

void HidDevice::waitForWriterAfterReply(std::chrono::steady_clock::time_point deadline)
{
    if (!writer_)
        return;
    std::unique_lock lock(writer_->mutex);
    if (!writer_->pending)
        return;
    qCDebug(lcHid).noquote() << "a reply from" << devnode_ << "came before the writer thread was done";
    writer_->changed.wait_until(lock, deadline, [&] { return !writer_->pending; });
}

void HidDevice::discardQueuedInputReports()
{
    // Only an open node has reports queued for it, and none can answer a
    // report the device has not taken yet.
    if (fd_ < 0 || isWritePending())
        return;
    const Drained drained = drainQueued(fd_, inputReadSize());
    if (drained.reports > 0)
        qCDebug(lcHid).noquote() << "dropped" << drained.reports << "late report(s) from" << devnode_;
    if (drained.error != 0)
        noteFailure(drained.error, "read from");
}

std::optional<QByteArray> HidDevice::readInputReport(std::chrono::milliseconds bound, std::optional<quint8> reportId)
{
    using Clock = std::chrono::steady_clock;
    if (!pluggedIn_ || !open())
        return std::nullopt;
    const bool numbered = capabilities_ && capabilities_->numberedInputReports;
    QByteArray buffer(inputReadSize(), '\0');
    const auto deadline = Clock::now() + bound;
    for (;;) {
        // Past the bound a report already queued is still taken.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        pollfd p[2] = {{fd_, POLLIN, 0}, {writer_ ? writer_->failed : -1, POLLIN, 0}};
        const int r = ::poll(p, 2, int(std::max<qint64>(0, left.count())));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // Nothing answers a request that could not be written.
        if (p[1].revents & POLLIN) {
            noteWriteFailure();
            return std::nullopt;
        }
        // A removed hidraw node reports POLLERR|POLLHUP without POLLIN.
        if (p[0].revents & (POLLERR | POLLHUP)) {
            markGone("hung up");
            return std::nullopt;
        }
        if (!(p[0].revents & POLLIN))
            return std::nullopt;
        const ssize_t k = ::read(fd_, buffer.data(), std::size_t(buffer.size()));
        if (k > 0) {
            QByteArray report = buffer.first(k);
            if (!numbered)
                report.prepend('\0');
            if (reportId && quint8(report.at(0)) != *reportId) {
                qCDebug(lcHid).noquote() << "skipped report" << quint8(report.at(0)) << "from" << devnode_;
                continue;
            }
            waitForWriterAfterReply(deadline);
            return report;
        }
        if (k < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        if (k == 0)
            markGone("ended");
        else
            noteFailure(errno, "read from");
        return std::nullopt;
    }
    if (isWritePending())
        qCDebug(lcHid).noquote() << devnode_ << "did not take the report within" << bound.count() << "ms";
    else
        qCDebug(lcHid).noquote() << "no report from" << devnode_ << "within" << bound.count() << "ms";
    return std::nullopt;
}

}  // namespace hid
