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
struct udev;
struct udev_monitor;

namespace hid {

class HidController;

// One hidraw node. Its identity and report layout are read once, when the
// controller first sees it, because sysfs is gone by the time it is removed.
class HidDevice {
public:
    ~HidDevice();
    HidDevice(const HidDevice &) = delete;
    HidDevice &operator=(const HidDevice &) = delete;

    quint16 vendorId() const { return vendorId_; }
    quint16 productId() const { return productId_; }
    const QString &syspath() const { return syspath_; }
    const QString &devnode() const { return devnode_; }

    bool isPluggedIn() const { return pluggedIn_; }
    bool isCheckedOut() const { return checkedOut_; }

    // Empty when the report descriptor could not be read or made no sense.
    const std::optional<HidCapabilities> &capabilities() const { return capabilities_; }

    // One output report, byte 0 the report ID. Opens the node on first use.
    bool writeOutputReport(QByteArrayView report);

    // Throws away input reports that are already waiting, so that the next
    // read gets the answer to the next request and not a late one.
    void discardQueuedInputReports();

    // One input report, report-ID byte first whether or not the device
    // numbers its reports. Empty when nothing came within the bound or the
    // device went away.
    std::optional<QByteArray> readInputReport(std::chrono::milliseconds bound);

private:
    friend class HidController;
    HidDevice(QString syspath, QString devnode, quint16 vendorId, quint16 productId,
              std::optional<HidCapabilities> capabilities);

    bool ensureOpen();
    void closeNode();
    qsizetype inputReadSize() const;

    QString syspath_;
    QString devnode_;
    quint16 vendorId_ = 0;
    quint16 productId_ = 0;
    std::optional<HidCapabilities> capabilities_;
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
    bool openFailureReported_ = false;
    int fd_ = -1;
};

class HidController : public QObject {
    Q_OBJECT
public:
    explicit HidController(QObject *parent = nullptr);
    ~HidController() override;

    // In the order the system lists them; unplugged devices still held stay
    // here until they are given back.
    std::vector<HidDevice *> devices() const;

    // Lends out the first device, in list order and not lent out already,
    // that the predicate accepts; nullptr if there is none.
    HidDevice *checkOut(const std::function<bool(const HidDevice &)> &predicate);

    // Takes a lent device back and clears the holder's pointer. A device that
    // is no longer plugged in leaves the list for good.
    void checkIn(HidDevice *&device);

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
    void enumerate();
    void receiveUdevEvents();
    bool pendingChange_ = false;          // a remove event marked a device unplugged
    // Nodes that udev reported removed while sysfs still listed them; they
    // count as gone until sysfs forgets them or an add event brings them back.
    std::vector<QString> removedSyspaths_;

    struct udev *udev_ = nullptr;
    struct udev_monitor *monitor_ = nullptr;
    QSocketNotifier *notifier_ = nullptr;
    std::vector<std::unique_ptr<HidDevice>> devices_;
};

}  // namespace hid
