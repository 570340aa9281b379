#include "hid_controller.h"

#include "hid_helpers.h"

#include <QSocketNotifier>
#include <QTimer>

#include <libudev.h>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

namespace hid {

namespace {

// A running udev keeps its control socket here. Without udev nothing sends
// its notifications, and no device is ever marked as set up.
constexpr char UdevControl[] = "/run/udev/control";

}  // namespace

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
    std::vector<std::unique_ptr<HidDevice>> listed;
    if (udev_enumerate *e = udev_ ? udev_enumerate_new(udev_) : nullptr) {
        changed |= takeListed(e, listed);
        udev_enumerate_unref(e);
    }
    changed |= keepHeldUnlisted(listed);
    devices_ = std::move(listed);
    updateRefreshTimer();

    if (changed)
        Q_EMIT deviceChange();
    Q_EMIT enumerated();
}

bool HidController::takeListed(udev_enumerate *e, std::vector<std::unique_ptr<HidDevice>> &listed)
{
    bool changed = false;
    // sysfs may still list a node whose remove event we already have, and
    // may go on listing it through later enumerations; it stays gone until
    // sysfs forgets it or its add event brings it back.
    std::vector<QString> removedButListed;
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
        if (std::unique_ptr<HidDevice> found = deviceAt(syspath, udev_list_entry_get_name(entry))) {
            listed.push_back(std::move(found));
            changed = true;
        }
    }
    removedSyspaths_ = std::move(removedButListed);
    return changed;
}

std::unique_ptr<HidDevice> HidController::deviceAt(const QString &syspath, const char *udevSyspath)
{
    udev_device *dev = udev_device_new_from_syspath(udev_, udevSyspath);
    if (!dev)
        return nullptr;
    std::unique_ptr<HidDevice> found;
    const char *devnode = udev_device_get_devnode(dev);
    udev_device *hid = udev_device_get_parent_with_subsystem_devtype(dev, "hid", nullptr);
    quint16 vendor = 0, product = 0;
    if (devnode && hid && parseHidId(udev_device_get_property_value(hid, "HID_ID"), vendor, product)) {
        found.reset(new HidDevice(*this, syspath, fromUtf8(devnode), vendor, product,
                                  capabilitiesFromSysfs(udev_device_get_syspath(hid))));
        // Read now: sysfs is gone by the time the device is removed.
        if (udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device")) {
            found->usbPort_ = fromUtf8(udev_device_get_sysname(usb));
            found->serialNumber_ = fromUtf8(udev_device_get_sysattr_value(usb, "serial")).trimmed();
        }
        qCDebug(lcHid).nospace() << "found " << devnode << " " << Qt::hex << vendor << ":" << product;
    }
    udev_device_unref(dev);
    return found;
}

bool HidController::keepHeldUnlisted(std::vector<std::unique_ptr<HidDevice>> &listed)
{
    // What is left was not listed: unplugged. A held device stays until it
    // is given back; the others go now.
    bool changed = false;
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
    return changed;
}

}  // namespace hid
