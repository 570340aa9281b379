// Our HID layer over Linux hidraw: it keeps a list of the HID devices
// attached to the system, hears about arrivals and removals from udev, lends
// devices out to a holder, and moves reports to and from a lent device. It
// knows nothing about counters or windows.
#pragma once

#include "hid_report_descriptor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QLoggingCategory>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcHid)   // "taravox.hid": warnings on, debug off by default

class QSocketNotifier;
class QTimer;
struct udev;
struct udev_monitor;

namespace hid {

class HidController;

// One hidraw node. Its identity and report layout are read once, when the
// controller first sees it, because sysfs is gone by the time it is removed.
class HidDevice {
public:
    // How long the kernel itself waits for a device to take an output
    // report before the write fails; O_NONBLOCK does not shorten it.
    static constexpr std::chrono::milliseconds KernelWriteBound{5000};

    ~HidDevice();
    HidDevice(const HidDevice &) = delete;
    HidDevice &operator=(const HidDevice &) = delete;

    quint16 vendorId() const { return vendorId_; }
    quint16 productId() const { return productId_; }
    const QString &syspath() const { return syspath_; }
    const QString &devnode() const { return devnode_; }

    // False once the device has been removed, or once its node hung up or
    // failed with EIO or ENODEV: a device gone without a udev event is gone
    // all the same.
    bool isPluggedIn() const { return pluggedIn_; }
    bool isCheckedOut() const { return checkedOut_; }

    // Empty when the report descriptor could be read neither from sysfs nor,
    // once the node is open, from the node itself, or made no sense.
    const std::optional<HidCapabilities> &capabilities() const { return capabilities_; }

    // Opens the node, if it is not open yet, and takes it for this program
    // alone. Check-out does this already; false when the node cannot be
    // opened, said once on taravox.hid.
    bool open();

    // One output report, byte 0 the report ID. The device's own writer
    // thread hands it to the kernel, which may hold a write for up to
    // KernelWriteBound; the caller waits at most `bound`. False when the
    // report was not taken within the bound or the write failed, and at once
    // while an earlier write is still waiting for the device: reports are
    // never queued behind one the device does not take.
    bool writeOutputReport(QByteArrayView report, std::chrono::milliseconds bound = KernelWriteBound);
    bool isWritePending() const;

    // Throws away input reports that are already waiting, so that the next
    // read gets the answer to the next request and not a late one.
    void discardQueuedInputReports();

    // One input report, report-ID byte first whether or not the device
    // numbers its input reports (0 when it does not). With a report ID,
    // reports with another ID that come first are dropped, within the same
    // bound. Empty when nothing fitting came within the bound or the device
    // went away.
    std::optional<QByteArray> readInputReport(std::chrono::milliseconds bound,
                                              std::optional<quint8> reportId = std::nullopt);

private:
    friend class HidController;
    struct Writer;

    HidDevice(HidController &controller, QString syspath, QString devnode, quint16 vendorId, quint16 productId,
              std::optional<HidCapabilities> capabilities);

    // For a device another program held: whether it has let go by now.
    bool isFreeAgain();
    void closeNode();
    // A hang-up, EIO or ENODEV: the device is gone, whatever udev says.
    void noteFailure(int error, const char *what);
    void markGone(const char *why);
    qsizetype inputReadSize() const;

    HidController &controller_;
    QString syspath_;
    QString devnode_;
    quint16 vendorId_ = 0;
    quint16 productId_ = 0;
    std::optional<HidCapabilities> capabilities_;
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
    bool heldElsewhere_ = false;
    bool openFailureReported_ = false;
    bool heldElsewhereReported_ = false;
    int fd_ = -1;
    std::shared_ptr<Writer> writer_;   // shared with its thread, which may outlive a write the device never took
};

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
