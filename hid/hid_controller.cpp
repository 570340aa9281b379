#include "hid_controller.h"

#include <QSocketNotifier>
#include <QTimer>

#include <libudev.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <cstdio>
#include <cstring>

Q_LOGGING_CATEGORY(lcHid, "taravox.hid", QtWarningMsg)

namespace hid {

namespace {

// The kernel's own limit for a report descriptor.
constexpr std::size_t MaxDescriptorSize = 4096;
// Any hidraw read returns at most one report; this is enough for a device
// whose descriptor told us nothing usable.
constexpr qsizetype FallbackReadSize = 64;

QString fromUtf8(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// The descriptor is binary and full of NUL bytes, so it is read as a file
// rather than through libudev's string attributes.
std::optional<HidCapabilities> readCapabilities(const char *hidSyspath)
{
    const std::string path = std::string(hidSyspath) + "/report_descriptor";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        qCDebug(lcHid) << "no report descriptor at" << path.c_str() << std::strerror(errno);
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
    const DescriptorParse parsed = parseReportDescriptor(bytes);
    if (!parsed.capabilities)
        qCDebug(lcHid) << "unusable report descriptor at" << path.c_str() << parsed.error.c_str();
    return parsed.capabilities;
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

HidDevice::HidDevice(QString syspath, QString devnode, quint16 vendorId, quint16 productId,
                     std::optional<HidCapabilities> capabilities)
    : syspath_(std::move(syspath)),
      devnode_(std::move(devnode)),
      vendorId_(vendorId),
      productId_(productId),
      capabilities_(capabilities)
{
}

HidDevice::~HidDevice()
{
    closeNode();
}

bool HidDevice::ensureOpen()
{
    if (fd_ >= 0)
        return true;
    fd_ = ::open(devnode_.toLocal8Bit().constData(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd_ >= 0) {
        qCDebug(lcHid).noquote() << "opened" << devnode_;
        return true;
    }
    const int err = errno;
    // Said once per device: the holder retries on every request.
    if (!openFailureReported_) {
        openFailureReported_ = true;
        QString message = QStringLiteral("cannot open %1: %2").arg(devnode_, QString::fromLocal8Bit(std::strerror(err)));
        if (err == EACCES || err == EPERM)
            message += QStringLiteral("; to give the desktop user access, install the udev rule"
                                      " packaging/70-taravox.rules into /etc/udev/rules.d/ and replug the counter");
        qCWarning(lcHid).noquote() << message;
    }
    return false;
}

void HidDevice::closeNode()
{
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

qsizetype HidDevice::inputReadSize() const
{
    if (!capabilities_ || capabilities_->inputReportByteLength == 0)
        return FallbackReadSize;
    // hidraw drops the ID byte of devices that do not number their reports.
    return capabilities_->numberedReports ? capabilities_->inputReportByteLength
                                          : capabilities_->inputReportByteLength - 1;
}

bool HidDevice::writeOutputReport(QByteArrayView report)
{
    if (!pluggedIn_ || report.isEmpty() || !ensureOpen())
        return false;
    const ssize_t k = ::write(fd_, report.data(), std::size_t(report.size()));
    if (k != report.size()) {
        qCDebug(lcHid) << "write to" << devnode_ << "failed:" << (k < 0 ? std::strerror(errno) : "short write");
        return false;
    }
    return true;
}

void HidDevice::discardQueuedInputReports()
{
    // Only an open node has reports queued for it.
    if (fd_ < 0)
        return;
    QByteArray scratch(inputReadSize(), Qt::Uninitialized);
    // Bounded, so a device that never stops talking cannot hold us here.
    for (int i = 0; i < 256; ++i) {
        const ssize_t k = ::read(fd_, scratch.data(), std::size_t(scratch.size()));
        if (k > 0) {
            qCDebug(lcHid) << "dropped a late report from" << devnode_;
            continue;
        }
        if (k < 0 && errno == EINTR)
            continue;
        break;
    }
}

std::optional<QByteArray> HidDevice::readInputReport(std::chrono::milliseconds bound)
{
    using Clock = std::chrono::steady_clock;
    if (!pluggedIn_ || !ensureOpen())
        return std::nullopt;
    const bool numbered = capabilities_ && capabilities_->numberedReports;
    QByteArray report(inputReadSize(), '\0');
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
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
            qCDebug(lcHid) << devnode_ << "hung up while waiting for a report";
            return std::nullopt;
        }
        if (!(p.revents & POLLIN))
            continue;
        const ssize_t k = ::read(fd_, report.data(), std::size_t(report.size()));
        if (k > 0) {
            report.truncate(k);
            if (!numbered)
                report.prepend('\0');
            return report;
        }
        if (k < 0 && (errno == EAGAIN || errno == EINTR))
            continue;
        qCDebug(lcHid) << "read from" << devnode_ << "failed:" << (k < 0 ? std::strerror(errno) : "end of file");
        return std::nullopt;
    }
    qCDebug(lcHid) << "no report from" << devnode_ << "within" << bound.count() << "ms";
    return std::nullopt;
}

// ---------------------------------------------------------------------------

HidController::HidController(QObject *parent) : QObject(parent)
{
    udev_ = udev_new();
    if (udev_)
        monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ && udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) >= 0
        && udev_monitor_enable_receiving(monitor_) >= 0) {
        const int fd = udev_monitor_get_fd(monitor_);
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        notifier_ = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(notifier_, &QSocketNotifier::activated, this, &HidController::receiveUdevEvents);
    } else {
        qCWarning(lcHid) << "no udev monitor: a counter plugged in later will not be seen";
    }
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
    for (const auto &d : devices_) {
        if (d->checkedOut_ || !d->pluggedIn_)
            continue;
        if (predicate(*d)) {
            d->checkedOut_ = true;
            return d.get();
        }
    }
    return nullptr;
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
    // sysfs may still list a node whose remove event we already have, and
    // may go on listing it through later enumerations; it stays gone until
    // sysfs forgets it or its add event brings it back.
    std::vector<QString> removedButListed;
    std::vector<std::unique_ptr<HidDevice>> listed;

    if (udev_enumerate *e = udev_ ? udev_enumerate_new(udev_) : nullptr) {
        udev_enumerate_add_match_subsystem(e, "hidraw");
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
                listed.push_back(std::unique_ptr<HidDevice>(new HidDevice(
                    syspath, fromUtf8(devnode), vendor, product, readCapabilities(udev_device_get_syspath(hid)))));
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

    if (changed)
        Q_EMIT deviceChange();
    Q_EMIT enumerated();
}

}  // namespace hid
