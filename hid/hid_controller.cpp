#include "hid_controller.h"

#include <QSocketNotifier>
#include <QTimer>

#include <libudev.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

Q_LOGGING_CATEGORY(lcHid, "taravox.hid", QtWarningMsg)

namespace hid {

namespace {

// The kernel's own limit for a report descriptor.
constexpr std::size_t MaxDescriptorSize = HID_MAX_DESCRIPTOR_SIZE;
// Any hidraw read returns at most one report; this is enough for a device
// whose descriptor told us nothing usable.
constexpr qsizetype FallbackReadSize = 64;
// A running udev keeps its control socket here. Without udev nothing sends
// its notifications, and no device is ever marked as set up.
constexpr char UdevControl[] = "/run/udev/control";

QString fromUtf8(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

QString quoted(const QString &path)
{
    return QLatin1Char('"') + path + QLatin1Char('"');
}

QString errorText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

std::optional<HidCapabilities> capabilitiesFrom(std::span<const std::uint8_t> descriptor, const QString &where)
{
    const DescriptorParse parsed = parseReportDescriptor(descriptor);
    if (!parsed.capabilities)
        qCDebug(lcHid).noquote() << "unusable report descriptor from" << where << parsed.error.c_str();
    return parsed.capabilities;
}

// The descriptor is binary and full of NUL bytes, so it is read as a file
// rather than through libudev's string attributes.
std::optional<HidCapabilities> capabilitiesFromSysfs(const char *hidSyspath)
{
    const QString path = fromUtf8(hidSyspath) + QStringLiteral("/report_descriptor");
    const int fd = ::open(path.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qCDebug(lcHid).noquote() << "no report descriptor at" << path << errorText(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes(MaxDescriptorSize);
    std::size_t have = 0;
    while (have < bytes.size()) {
        const ssize_t k = ::read(fd, bytes.data() + have, bytes.size() - have);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            break;
        have += std::size_t(k);
    }
    ::close(fd);
    bytes.resize(have);
    return capabilitiesFrom(bytes, path);
}

// For a device whose sysfs entry lacks the descriptor: the node has it too.
std::optional<HidCapabilities> capabilitiesFromNode(int fd, const QString &devnode)
{
    int size = 0;
    if (::ioctl(fd, HIDIOCGRDESCSIZE, &size) < 0 || size <= 0 || std::size_t(size) > MaxDescriptorSize) {
        qCDebug(lcHid).noquote() << "no report descriptor from" << devnode << errorText(errno);
        return std::nullopt;
    }
    hidraw_report_descriptor descriptor{};
    descriptor.size = __u32(size);
    if (::ioctl(fd, HIDIOCGRDESC, &descriptor) < 0) {
        qCDebug(lcHid).noquote() << "no report descriptor from" << devnode << errorText(errno);
        return std::nullopt;
    }
    return capabilitiesFrom(std::span(descriptor.value, std::size_t(size)), devnode);
}

// HID_ID reads "bus:vendor:product" in hex, e.g. "0003:000004D8:0000A001".
bool parseHidId(const char *hidId, quint16 &vendor, quint16 &product)
{
    unsigned bus = 0, v = 0, p = 0;
    if (!hidId || std::sscanf(hidId, "%x:%x:%x", &bus, &v, &p) != 3)
        return false;
    vendor = quint16(v);
    product = quint16(p);
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

// The kernel holds a write until the device has taken the report, up to
// KernelWriteBound. This thread does the waiting, so that its caller can
// give up sooner; it owns the descriptor while a write is under way.
struct HidDevice::Writer {
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
    int fd = -1;
    QByteArray report;
    bool jobReady = false;        // handed over, not started
    bool pending = false;         // handed over, not finished
    bool closeWhenDone = false;   // the device let go of the node meanwhile
    bool quit = false;
    ssize_t result = 0;
    int error = 0;

    static void run(std::shared_ptr<Writer> self)
    {
        Writer &w = *self;
        std::unique_lock lock(w.mutex);
        for (;;) {
            w.changed.wait(lock, [&] { return w.quit || w.jobReady; });
            if (!w.jobReady)
                return;
            w.jobReady = false;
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
            if (w.closeWhenDone) {
                ::close(fd);
                w.closeWhenDone = false;
            }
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

bool HidDevice::writeOutputReport(QByteArrayView report, std::chrono::milliseconds bound)
{
    if (!pluggedIn_ || report.isEmpty() || !open())
        return false;
    if (!writer_) {
        writer_ = std::make_shared<Writer>();
        writer_->thread = std::thread(&Writer::run, writer_);
    }
    Writer &w = *writer_;
    std::unique_lock lock(w.mutex);
    if (w.pending) {
        qCDebug(lcHid).noquote() << devnode_ << "has not taken the last report yet; this one is not sent";
        return false;
    }
    w.fd = fd_;
    w.report = report.toByteArray();
    w.jobReady = w.pending = true;
    w.changed.notify_all();
    if (!w.changed.wait_for(lock, bound, [&] { return !w.pending; })) {
        qCDebug(lcHid).noquote() << devnode_ << "did not take the report within" << bound.count() << "ms";
        return false;
    }
    const ssize_t k = w.result;
    const int error = w.error;
    lock.unlock();
    if (k == report.size())
        return true;
    if (k < 0)
        noteFailure(error, "write to");
    else
        qCDebug(lcHid).noquote() << "short write to" << devnode_;
    return false;
}

void HidDevice::discardQueuedInputReports()
{
    // Only an open node has reports queued for it, and none can answer a
    // report the device has not taken yet.
    if (fd_ < 0 || isWritePending())
        return;
    QByteArray scratch(inputReadSize(), Qt::Uninitialized);
    // Bounded, so a device that never stops talking cannot hold us here.
    for (int i = 0; i < 256; ++i) {
        const ssize_t k = ::read(fd_, scratch.data(), std::size_t(scratch.size()));
        if (k > 0) {
            qCDebug(lcHid).noquote() << "dropped a late report from" << devnode_;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        if (k < 0 && errno != EAGAIN)
            noteFailure(errno, "read from");
        break;
    }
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
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            break;
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, int(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        // A removed hidraw node reports POLLERR|POLLHUP without POLLIN.
        if (p.revents & (POLLERR | POLLHUP)) {
            markGone("hung up");
            return std::nullopt;
        }
        if (!(p.revents & POLLIN))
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
    qCDebug(lcHid).noquote() << "no report from" << devnode_ << "within" << bound.count() << "ms";
    return std::nullopt;
}

// ---------------------------------------------------------------------------

HidController::HidController(QObject *parent) : QObject(parent)
{
    udev_ = udev_new();
    udevRunning_ = ::access(UdevControl, F_OK) == 0;
    const auto every = QString::number(RefreshInterval.count() / 1000.0);
    if (!udevRunning_) {
        // libudev would quietly deliver nothing.
        qCWarning(lcHid).noquote()
            << QStringLiteral("udev is not running (no %1): looking for HID devices every %2 s instead")
                   .arg(QLatin1String(UdevControl), every);
    } else {
        if (udev_)
            monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
        if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) >= 0
            && udev_monitor_enable_receiving(monitor_) >= 0) {
            const int fd = udev_monitor_get_fd(monitor_);
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
            notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
            connect(notifier_, &QSocketNotifier::activated, this, &HidController::receiveUdevEvents);
        } else {
            qCWarning(lcHid).noquote()
                << QStringLiteral("no udev monitor: looking for HID devices every %1 s instead").arg(every);
        }
    }
    refreshTimer_ = new QTimer(this);
    refreshTimer_->setInterval(RefreshInterval);
    connect(refreshTimer_, &QTimer::timeout, this, &HidController::refreshTick);
    updateRefreshTimer();
    // After the holder has connected to deviceChange, once the event loop runs.
    QTimer::singleShot(0, this, &HidController::enumerate);
}

HidController::~HidController()
{
    devices_.clear();
    delete notifier_;
    if (monitor_)
        udev_monitor_unref(monitor_);
    if (udev_)
        udev_unref(udev_);
}

std::vector<HidDevice *> HidController::devices() const
{
    std::vector<HidDevice *> list;
    for (const auto &d : devices_)
        list.push_back(d.get());
    return list;
}

HidDevice *HidController::checkOut(const std::function<bool(const HidDevice &)> &predicate)
{
    HidDevice *taken = nullptr;
    for (const auto &d : devices_) {
        if (d->checkedOut_ || !d->pluggedIn_ || !predicate(*d))
            continue;
        // A node another program holds counts as lent out already.
        if (!d->open() && d->heldElsewhere_)
            continue;
        d->checkedOut_ = true;
        taken = d.get();
        break;
    }
    updateRefreshTimer();
    return taken;
}

void HidController::checkIn(HidDevice *&device)
{
    if (!device)
        return;
    device->checkedOut_ = false;
    device->closeNode();
    if (!device->pluggedIn_) {
        HidDevice *gone = device;
        std::erase_if(devices_, [gone](const auto &d) { return d.get() == gone; });
    }
    device = nullptr;
}

void HidController::refresh()
{
    enumerate();
}

void HidController::enumerateSoon()
{
    pendingChange_ = true;
    if (enumerationQueued_)
        return;
    enumerationQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        enumerationQueued_ = false;
        enumerate();
    });
}

std::vector<QString> HidController::listedNodes()
{
    std::vector<QString> names;
    if (DIR *dir = ::opendir("/sys/class/hidraw")) {
        while (const dirent *entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                names.push_back(QString::fromUtf8(entry->d_name));
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

void HidController::refreshTick()
{
    for (const auto &d : devices_)
        if (d->heldElsewhere_ && d->pluggedIn_ && !d->checkedOut_ && d->isFreeAgain())
            pendingChange_ = true;
    // A full enumeration reads sysfs for every node; one directory tells
    // whether there is anything new to read.
    if (pendingChange_ || (!notifier_ && listedNodes() != lastListing_))
        enumerate();
}

void HidController::updateRefreshTimer()
{
    const bool needed = !notifier_ || std::any_of(devices_.begin(), devices_.end(), [](const auto &d) {
        return d->heldElsewhere_ && d->pluggedIn_ && !d->checkedOut_;
    });
    if (!needed)
        refreshTimer_->stop();
    else if (!refreshTimer_->isActive())
        refreshTimer_->start();
}

void HidController::receiveUdevEvents()
{
    while (udev_device *event = udev_monitor_receive_device(monitor_)) {
        const char *action = udev_device_get_action(event);
        const QString syspath = fromUtf8(udev_device_get_syspath(event));
        if (action && std::strcmp(action, "add") == 0)
            std::erase(removedSyspaths_, syspath);   // back for real
        // Sysfs may or may not have forgotten a removed node yet; only its names are sure.
        if (action && std::strcmp(action, "remove") == 0) {
            const QString devnode = fromUtf8(udev_device_get_devnode(event));
            if (std::find(removedSyspaths_.begin(), removedSyspaths_.end(), syspath) == removedSyspaths_.end())
                removedSyspaths_.push_back(syspath);
            for (const auto &d : devices_) {
                if (d->pluggedIn_ && (d->syspath_ == syspath || (!devnode.isEmpty() && d->devnode_ == devnode))) {
                    qCDebug(lcHid).noquote() << "removed:" << d->devnode_;
                    d->pluggedIn_ = false;
                    pendingChange_ = true;
                }
            }
        }
        udev_device_unref(event);
    }
    enumerate();
}

void HidController::enumerate()
{
    bool changed = std::exchange(pendingChange_, false);
    if (!notifier_)
        lastListing_ = listedNodes();
    // sysfs may still list a node whose remove event we already have, and
    // may go on listing it through later enumerations; it stays gone until
    // sysfs forgets it or its add event brings it back.
    std::vector<QString> removedButListed;
    std::vector<std::unique_ptr<HidDevice>> listed;

    if (udev_enumerate *e = udev_ ? udev_enumerate_new(udev_) : nullptr) {
        udev_enumerate_add_match_subsystem(e, "hidraw");
        // Only what udev has set up, permissions included; its add event
        // brings the rest. Without udev nothing is ever set up.
        if (udevRunning_)
            udev_enumerate_add_match_is_initialized(e);
        udev_enumerate_scan_devices(e);
        udev_list_entry *entry = nullptr;
        udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e))
        {
            const QString syspath = fromUtf8(udev_list_entry_get_name(entry));
            if (std::find(removedSyspaths_.begin(), removedSyspaths_.end(), syspath) != removedSyspaths_.end()) {
                removedButListed.push_back(syspath);
                continue;
            }
            auto known = std::find_if(devices_.begin(), devices_.end(), [&](const auto &d) {
                return d && d->pluggedIn_ && d->syspath_ == syspath;
            });
            if (known != devices_.end()) {
                listed.push_back(std::move(*known));
                continue;
            }
            udev_device *dev = udev_device_new_from_syspath(udev_, udev_list_entry_get_name(entry));
            if (!dev)
                continue;
            const char *devnode = udev_device_get_devnode(dev);
            udev_device *hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
            quint16 vendor = 0, product = 0;
            if (devnode && hid && parseHidId(udev_device_get_property_value(hid, "HID_ID"), vendor, product)) {
                listed.push_back(std::unique_ptr<HidDevice>(new HidDevice(*this, syspath, fromUtf8(devnode), vendor,
                                                                          product,
                                                                          capabilitiesFromSysfs(udev_device_get_syspath(hid)))));
                qCDebug(lcHid).nospace() << "found " << devnode << " " << Qt::hex << vendor << ":" << product;
                changed = true;
            }
            udev_device_unref(dev);
        }
        udev_enumerate_unref(e);
        removedSyspaths_ = std::move(removedButListed);
    }

    // What is left was not listed: unplugged. A held device stays until it
    // is given back; the others go now.
    for (auto &d : devices_) {
        if (!d)
            continue;
        if (d->pluggedIn_) {
            d->pluggedIn_ = false;
            qCDebug(lcHid).noquote() << "no longer listed:" << d->devnode_;
            changed = true;
        }
        if (d->checkedOut_)
            listed.push_back(std::move(d));
        else
            changed = true;
    }
    devices_ = std::move(listed);
    updateRefreshTimer();

    if (changed)
        Q_EMIT deviceChange();
    Q_EMIT enumerated();
}

}  // namespace hid
