// One HID device attached to the system, as the controller lends it out: its
// identity and report layout, and the reports moved to and from it.
#pragma once

#include "hid_report_descriptor.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QLoggingCategory>
#include <QString>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcHid)   // "taravox.hid": warnings on, debug off by default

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
    // Where a USB device sits, as the kernel names its port ("1-2.3", the
    // usb_device's name in sysfs), and the serial number it reports: empty
    // for a device that is not on USB or reports none.
    const QString &usbPort() const { return usbPort_; }
    const QString &serialNumber() const { return serialNumber_; }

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

    // One output report, byte 0 the report ID, handed to the device's own
    // writer thread, which gives it to the kernel; the kernel may hold a
    // write for up to KernelWriteBound. Returns at once: false when the
    // report could not be handed over, and while an earlier write is still
    // waiting for the device: reports are never queued behind one the device
    // does not take. A write that fails ends the next readInputReport().
    bool sendOutputReport(QByteArrayView report);
    // Output reports on a cadence the writer thread keeps itself: `report`
    // at `first`, then every `period`. Before each write the thread throws
    // away the input reports queued by then, which cannot answer it. So the
    // caller, coming a little after each moment, finds the reply waiting and
    // need not wake for it, nor wake the thread. False as for
    // sendOutputReport(); while a cadence runs, sendOutputReport() is refused.
    bool startOutputCadence(QByteArrayView report, std::chrono::steady_clock::time_point first,
                            std::chrono::milliseconds period);
    void stopOutputCadence();
    bool hasOutputCadence() const;
    // When the cadence's latest report went to the kernel, if that was
    // after the last call. If none has since, and the thread is not held up
    // in a write, the next one goes now (a caller come early, or after a
    // suspend the thread's clock did not count) and this waits for it, at
    // most `bound`. None: nothing went out that a reply could answer.
    std::optional<std::chrono::steady_clock::time_point> takeCadenceWrite(std::chrono::milliseconds bound);
    // The same, and waits at most `bound` for the kernel to take it. False
    // when it was not taken within the bound or the write failed.
    bool writeOutputReport(QByteArrayView report, std::chrono::milliseconds bound = KernelWriteBound);
    bool isWritePending() const;

    // Throws away input reports that are already waiting, so that the next
    // read gets the answer to the next request and not a late one.
    void discardQueuedInputReports();

    // One input report, report-ID byte first whether or not the device
    // numbers its input reports (0 when it does not). With a report ID,
    // reports with another ID that come first are dropped, within the same
    // bound. Empty when nothing fitting came within the bound, the device
    // went away, or the report sent last could not be written.
    std::optional<QByteArray> readInputReport(std::chrono::milliseconds bound,
                                              std::optional<quint8> reportId = std::nullopt);

private:
    friend class HidController;
    struct Writer;

    HidDevice(HidController &controller, QString syspath, QString devnode, quint16 vendorId, quint16 productId,
              std::optional<HidCapabilities> capabilities);

    // The report to the writer thread, once or, with a period, on a cadence.
    bool handOver(QByteArrayView report, std::chrono::steady_clock::time_point first = {},
                  std::chrono::milliseconds period = {});
    // For a device another program held: whether it has let go by now.
    bool isFreeAgain();
    void closeNode();
    // A hang-up, EIO or ENODEV: the device is gone, whatever udev says.
    void noteFailure(int error, const char *what);
    void markGone(const char *why);
    // Whether a write of `size` bytes ended with `k` of them taken; a failure is noted.
    bool wasTaken(ssize_t k, int error, qsizetype size);
    void noteWriteFailure();   // after the writer thread told of one
    // A reply has come, so the device took the request; once the writer
    // thread has said so too, the next request finds it free.
    void waitForWriterAfterReply(std::chrono::steady_clock::time_point deadline);
    qsizetype inputReadSize() const;

    HidController &controller_;
    QString syspath_;
    QString devnode_;
    QString usbPort_;
    QString serialNumber_;
    quint16 vendorId_ = 0;
    quint16 productId_ = 0;
    std::optional<HidCapabilities> capabilities_;
    bool pluggedIn_ = true;
    bool checkedOut_ = false;
    bool heldElsewhere_ = false;
    bool openFailureReported_ = false;
    bool heldElsewhereReported_ = false;
    int fd_ = -1;
    quint64 cadenceWritesTaken_ = 0;   // by takeCadenceWrite()
    std::shared_ptr<Writer> writer_;   // shared with its thread, which may outlive a write the device never took
};

}  // namespace hid
