// The USB read-out while the counter and the machine's other HID devices
// misbehave: pulled out in the middle of a read and plugged back, another
// device coming and going during polling, a node the user may not open.
// Each ends with the counter's reading on the window again, by itself.
#include "usb_fixture.h"

#include "umockdev_preload.h"

#include <QApplication>
#include <QRegularExpression>
#include <QTest>

#include <libudev.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

using usbtest::UsbBench;
using usbsim::UsbCounterSim;

namespace {

// The test runs as root in CI, where file modes do not stop an open. This
// takes the override away from the calling thread (the GUI thread, which is
// the one that opens the node) for as long as it lives, so that a mode of
// 000 refuses the open with EACCES as it would for the desktop user.
class WithoutFileAccessOverride {
public:
    WithoutFileAccessOverride()
    {
        ok_ = syscall(SYS_capget, &header_, saved_) == 0;
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH) | (1u << CAP_FOWNER));
        ok_ = ok_ && syscall(SYS_capset, &header_, reduced) == 0;
    }
    ~WithoutFileAccessOverride() { syscall(SYS_capset, &header_, saved_); }
    bool ok() const { return ok_; }

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
    bool ok_ = false;
};

}  // namespace

class TestUsbFaults : public QObject {
    Q_OBJECT
    std::unique_ptr<UsbBench> bench_;

private Q_SLOTS:
    void init()
    {
        bench_ = std::make_unique<UsbBench>();
        QVERIFY(bench_->isValid());
    }
    void cleanup() { bench_.reset(); }

    void vanishesMidReadAndComesBack();
    void otherDeviceComesAndGoes_data();
    void otherDeviceComesAndGoes();
    void nodeNotPermitted();
    void removalSeenBeforeSysfsGoes();
};

void TestUsbFaults::vanishesMidReadAndComesBack()
{
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());

    for (int round = 0; round < 3; ++round) {
        counter.setReply(UsbCounterSim::Reply::Never);
        const std::size_t seen = counter.requests().size();
        std::thread puller([&] {
            if (counter.waitForRequests(seen + 1, 5000))
                counter.unplug();
        });
        form.Timer1Timer();
        puller.join();
        QVERIFY(bench_->showsFailure());
        QVERIFY(bench_->waitUntilHeld(false));
        form.Timer1Timer();
        QVERIFY(bench_->showsFailure());

        counter.setReply(UsbCounterSim::Reply::AtOnce);
        counter.setReading(std::uint8_t(round == 1 ? 10 : 1), 0xC350);
        counter.plug();
        QVERIFY(bench_->waitUntilHeld());
        form.Timer1Timer();
        QCOMPARE(bench_->gateLabel(), round == 1 ? QStringLiteral("10 ms") : QStringLiteral("1 ms"));
        QCOMPARE(bench_->frequencyLabel(), round == 1 ? QStringLiteral("05 000 100 Hz") : QStringLiteral("50 008 000 Hz"));
    }
}

void TestUsbFaults::otherDeviceComesAndGoes_data()
{
    QTest::addColumn<int>("vendor");
    QTest::addColumn<int>("product");
    QTest::newRow("same vendor, other product") << 0x04D8 << 0xA002;
    QTest::newRow("other vendor, same product") << 0x1234 << 0xA001;
    QTest::newRow("a second counter") << 0x04D8 << 0xA001;
}

void TestUsbFaults::otherDeviceComesAndGoes()
{
    QFETCH(int, vendor);
    QFETCH(int, product);
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    UsbCounterSim &other = bench_->addCounter(std::uint16_t(vendor), std::uint16_t(product));
    other.setReading(50, 0x1111);   // would show "50 ms" if it were polled
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());
    hid::HidDevice *held = form.CounterDevice;

    for (int round = 0; round < 3; ++round) {
        form.Timer1Timer();
        QCOMPARE(bench_->gateLabel(), QStringLiteral("250 ms"));
        other.plug();
        QVERIFY(bench_->waitFor([&] { return bench_->gateLabel() == panel::ConnectedText; }));
        form.Timer1Timer();
        QCOMPARE(bench_->gateLabel(), QStringLiteral("250 ms"));
        QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
        other.unplug();
        QVERIFY(bench_->waitFor([&] { return bench_->gateLabel() == panel::ConnectedText; }));
        QCOMPARE(form.CounterDevice, held);
        QVERIFY(form.InterfaceConnected);
    }
    form.Timer1Timer();
    QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
    QVERIFY(other.requests().empty());
}

void TestUsbFaults::nodeNotPermitted()
{
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());

    char target[256] = {};
    QVERIFY(readlink(counter.nodePath().c_str(), target, sizeof target - 1) > 0);
    struct stat st {};
    QCOMPARE(::stat(target, &st), 0);
    QCOMPARE(::chmod(target, 0), 0);
    {
        WithoutFileAccessOverride asTheDesktopUser;
        QVERIFY(asTheDesktopUser.ok());
        const QRegularExpression warning(QStringLiteral("^cannot open /dev/hidraw0: Permission denied; .*udev rule"));
        QTest::ignoreMessage(QtWarningMsg, warning);
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));   // any second warning
        for (int tick = 0; tick < 3; ++tick) {
            form.Timer1Timer();
            QVERIFY(bench_->showsFailure());
            QVERIFY(form.InterfaceConnected);   // still held: only the reading fails
        }

        // Access granted, as the udev rule would: the next tick reads.
        QCOMPARE(::chmod(target, st.st_mode & 07777), 0);
        form.Timer1Timer();
        QCOMPARE(bench_->gateLabel(), QStringLiteral("250 ms"));
        QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
    }
    QCOMPARE(counter.requests().size(), 1u);
}

// udev may deliver a node's remove event while sysfs still lists the node,
// and another device's arrival then makes the program look at sysfs again.
void TestUsbFaults::removalSeenBeforeSysfsGoes()
{
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    UsbCounterSim &other = bench_->addCounter(0x04D8, 0xA002);
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());

    QString syspath;
    {
        udev *u = udev_new();
        udev_enumerate *e = udev_enumerate_new(u);
        udev_enumerate_add_match_subsystem(e, "hidraw");
        udev_enumerate_scan_devices(e);
        if (udev_list_entry *first = udev_enumerate_get_list_entry(e))
            syspath = QString::fromUtf8(udev_list_entry_get_name(first));
        udev_enumerate_unref(e);
        udev_unref(u);
    }
    QVERIFY(syspath.endsWith(QLatin1String("/hidraw0")));
    umockdev_testbed_uevent(bench_->testbed(), syspath.toUtf8().constData(), "remove");
    QVERIFY(bench_->waitUntilHeld(false));

    other.plug();
    QVERIFY(bench_->waitFor([&] {
        const auto listed = form.HidCtl->devices();
        return std::any_of(listed.begin(), listed.end(), [](const hid::HidDevice *d) { return d->productId() == 0xA002; });
    }));
    QTest::qWait(50);   // any further notification
    QVERIFY2(!form.InterfaceConnected, "a removed counter was taken again");
    QCOMPARE(form.HidCtl->devices().size(), 1u);
    form.Timer1Timer();
    QVERIFY(bench_->showsFailure());

    // The rest of the removal, and the counter back for real.
    counter.unplug();
    counter.setReading(1, 0xC350);
    counter.plug();
    QVERIFY(bench_->waitUntilHeld());
    form.Timer1Timer();
    QCOMPARE(bench_->frequencyLabel(), QStringLiteral("50 008 000 Hz"));
}

int main(int argc, char **argv)
{
    usbsim::ensureUmockdevPreload(argv);
    QApplication app(argc, argv);
    TestUsbFaults test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_usb_faults.moc"
