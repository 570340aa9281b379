// Our HID layer over Linux hidraw: it keeps a list of the HID devices
// attached to the system, hears about arrivals and removals from udev, lends
// devices out to a holder, and moves reports to and from a lent device. It
// knows nothing about counters or windows.
#pragma once

#include "hid_device.h"

#include <QObject>

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

class QSocketNotifier;
class QTimer;
struct udev;
struct udev_monitor;
struct udev_enumerate;

namespace hid {

class HidController : public QObject {
    Q_OBJECT
public:
    // Without udev's notifications the controller looks for devices itself,
    // this often; and this often it looks whether a device that another
    // program held has been let go.
    static constexpr std::chrono::milliseconds RefreshInterval{1000};

    explicit HidController(QObject *parent = nullptr);
    ~HidController() override;

    // In the order the system lists them; unplugged devices still held stay
    // here until they are given back.
    std::vector<HidDevice *> devices() const;

    // Lends out the first device, in list order and not lent out already,
    // that the predicate accepts and that no other program holds; nullptr
    // if there is none. Lending a device opens its node and locks it
    // (flock), so that one device serves one program at a time.
    HidDevice *checkOut(const std::function<bool(const HidDevice &)> &predicate);

    // Takes a lent device back and clears the holder's pointer. A device that
    // is no longer plugged in leaves the list for good.
    void checkIn(HidDevice *&device);

    // Whether udev tells of arrivals and removals. Without it (no udev
    // running, as in containers and chroots) the controller enumerates every
    // RefreshInterval instead.
    bool hasUdevMonitor() const { return notifier_ != nullptr; }

public Q_SLOTS:
    // Enumerates now, as after a udev notification.
    void refresh();

Q_SIGNALS:
    // After an enumeration that changed the device list; also after the first
    // one, which runs as soon as the event loop does, if any device is there.
    void deviceChange();
    // After every enumeration, changed or not, so that a holder can tell the
    // list is complete: a device already there at start is in it by then.
    void enumerated();
    // Reports that arrive on their own. This layer reads only when asked, so
    // nothing is sent here; holders may still listen.
    void deviceData(hid::HidDevice *device, quint8 reportId, const QByteArray &data);

private:
    friend class HidDevice;
    void enumerate();
    // enumerate()'s steps: the devices listed now, known or new; one new
    // device from udev; the held ones that are no longer listed.
    bool takeListed(udev_enumerate *e, std::vector<std::unique_ptr<HidDevice>> &listed);
    std::unique_ptr<HidDevice> deviceAt(const QString &syspath, const char *udevSyspath);
    bool keepHeldUnlisted(std::vector<std::unique_ptr<HidDevice>> &listed);
    void receiveUdevEvents();
    void enumerateSoon();   // from a device that found itself gone, on the event loop
    void refreshTick();
    void updateRefreshTimer();
    static std::vector<QString> listedNodes();

    bool udevRunning_ = false;
    bool pendingChange_ = false;          // a device was found gone since the last enumeration
    bool enumerationQueued_ = false;
    // Nodes that udev reported removed while sysfs still listed them; they
    // count as gone until sysfs forgets them or an add event brings them back.
    std::vector<QString> removedSyspaths_;
    // The names under /sys/class/hidraw at the last enumeration: without
    // udev, the controller enumerates again only when they change (a node
    // that hangs up enumerates by itself).
    std::vector<QString> lastListing_;

    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
    QSocketNotifier *notifier_ = nullptr;
    QTimer *refreshTimer_ = nullptr;
    std::vector<std::unique_ptr<HidDevice>> devices_;
};

}  // namespace hid
