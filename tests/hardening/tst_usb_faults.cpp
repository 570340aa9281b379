// The USB read-out while the counter, the machine's other HID devices and
// the system around them misbehave: pulled out in the middle of a read and
// plugged back, gone without a word from udev, back under another node, a
// counter that does not take its request, another device coming and going
// during polling, a node the user may not open or udev has not set up, no
// udev at all, another program holding the counter. Each ends with the
// counter's reading on the window again, by itself, and nothing spinning.
#include "usb_fixture.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTest>

#include <libudev.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

// The node behind the counter's /dev/hidrawN with its permissions taken
// away, as before udev or its rule gives it to the desktop user.
class PermissionsTaken {
public:
    explicit PermissionsTaken(const std::string &nodePath)
    {
        char target[256] = {};
        ok_ = readlink(nodePath.c_str(), target, sizeof target - 1) > 0 && ::stat(target, &st_) == 0
              && ::chmod(target, 0) == 0;
        target_ = target;
    }
    bool ok() const { return ok_; }
    bool giveBack() const { return ::chmod(target_.c_str(), st_.st_mode & 07777) == 0; }

private:
    std::string target_;
    struct stat st_ {};
    bool ok_ = false;
};

}  // namespace

class TestUsbFaults : public QObject {
    Q_OBJECT
    std::unique_ptr<UsbBench> bench_;

    // The program started on the counter, holding it and showing its reading.
    bool startOn(UsbCounterSim &counter)
    {
        counter.plug();
        usb::TForm1 &form = bench_->startProgram();
        if (!bench_->waitUntilHeld())
            return false;
        form.Timer1Timer();
        return bench_->frequencyLabel() == QStringLiteral("00 049 380 Hz");
    }

    // Plugged back in with another reading: taken again and read.
    bool replugShowsReading(UsbCounterSim &counter)
    {
        counter.setReading(1, 0xC350);
        counter.plug();
        if (!bench_->waitUntilHeld())
            return false;
        bench_->form().Timer1Timer();
        return bench_->frequencyLabel() == QStringLiteral("50 008 000 Hz");
    }

    // The window ticking by itself for a while: the process must stay far
    // from a core's worth of CPU.
    void runWithoutSpinning(int ms)
    {
        const double cpu = bench_->runOnItsOwn(ms);
        QVERIFY2(cpu < 0.5, qPrintable(QStringLiteral("%1 s of CPU in %2 ms").arg(cpu).arg(ms)));
    }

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
    void nodeNotSetUpByUdevYet();
    void removalSeenBeforeSysfsGoes();
    void goneWithoutUdevEvent();
    void backUnderAnotherNode();
    void requestNotTaken();
    void requestRefused_data();
    void requestRefused();
    void noUdevRunning();
    void anotherProgramHoldsTheCounter();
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
    PermissionsTaken permissions(counter.nodePath());
    QVERIFY(permissions.ok());
    {
        WithoutFileAccessOverride asTheDesktopUser;
        QVERIFY(asTheDesktopUser.ok());
        // Both ways in: the rule for the desktop's user, the group for a login without a seat.
        const QRegularExpression warning(QStringLiteral(
            "^cannot open \"/dev/hidraw0\": Permission denied; .*udev rule packaging/70-taravox.rules.*"
            "plugdev group \\(sudo adduser \\$USER plugdev\\) and log in again$"));
        QTest::ignoreMessage(QtWarningMsg, warning);
        usb::TForm1 &form = bench_->startProgram();
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));   // any second warning
        QVERIFY(bench_->waitUntilHeld());   // held all the same: only the readings fail
        for (int tick = 0; tick < 3; ++tick) {
            form.Timer1Timer();
            QVERIFY(bench_->showsFailure());
            QVERIFY(form.InterfaceConnected);
        }

        // Access granted, as the udev rule would: the next tick reads.
        QVERIFY(permissions.giveBack());
        form.Timer1Timer();
        QCOMPARE(bench_->gateLabel(), QStringLiteral("250 ms"));
        QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
    }
    QCOMPARE(counter.requests().size(), 1u);
}

// A node that udev has not finished with has no permissions for the user
// yet: it is not looked at until udev is done, so no wrong advice is given.
void TestUsbFaults::nodeNotSetUpByUdevYet()
{
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug(UsbCounterSim::Udev::Pending);
    PermissionsTaken permissions(counter.nodePath());
    QVERIFY(permissions.ok());
    WithoutFileAccessOverride asTheDesktopUser;
    QVERIFY(asTheDesktopUser.ok());
    usb::TForm1 &form = bench_->startProgram();
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QTest::qWait(300);   // the first enumeration and the add event
    QVERIFY(!form.InterfaceConnected);
    QVERIFY(form.HidCtl->devices().empty());

    QVERIFY(permissions.giveBack());   // what udev does before it tells
    counter.finishUdevSetup();
    QVERIFY(bench_->waitUntilHeld());
    form.Timer1Timer();
    QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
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

// The remove event lost: the node's hang-up alone tells that the counter is
// gone. The window lets it go, shows the idle texts and takes it again
// when it is back.
void TestUsbFaults::goneWithoutUdevEvent()
{
    UsbCounterSim &counter = bench_->addCounter();
    QVERIFY(startOn(counter));
    usb::TForm1 &form = bench_->form();
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));

    counter.unplug(UsbCounterSim::Udev::Silent);
    runWithoutSpinning(2500);
    QVERIFY(!form.InterfaceConnected);
    QCOMPARE(form.CounterDevice, nullptr);
    QVERIFY(form.HidCtl->devices().empty());
    QVERIFY(bench_->showsFailure());
    QVERIFY(replugShowsReading(counter));
}

// Plugged back in before the program has let go of the old node: the
// kernel gives the counter another node, and the program follows it.
void TestUsbFaults::backUnderAnotherNode()
{
    UsbCounterSim &counter = bench_->addCounter();
    QVERIFY(startOn(counter));
    usb::TForm1 &form = bench_->form();
    QCOMPARE(counter.devnode(), std::string("/dev/hidraw0"));

    counter.unplug();
    counter.setReading(1, 0xC350);
    counter.plug();   // before the event loop has seen the removal
    QCOMPARE(counter.devnode(), std::string("/dev/hidraw1"));
    QVERIFY(bench_->waitFor([&] { return form.CounterDevice && form.CounterDevice->devnode() == "/dev/hidraw1"; }));
    QCOMPARE(form.HidCtl->devices().size(), 1u);
    form.Timer1Timer();
    QCOMPARE(bench_->frequencyLabel(), QStringLiteral("50 008 000 Hz"));

    // Once the program has let go of a node, its number is free again.
    counter.unplug();
    QVERIFY(bench_->waitUntilHeld(false));
    QVERIFY(replugShowsReading(counter));
    QCOMPARE(counter.devnode(), std::string("/dev/hidraw0"));
}

// The kernel holds the write of a report the device does not take for 5 s.
// The poll gives up within its bound, and until the kernel does too, every
// poll fails at once instead of queueing another request behind it.
void TestUsbFaults::requestNotTaken()
{
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    usb::TForm1 &form = bench_->startProgram();
    QVERIFY(bench_->waitUntilHeld());
    counter.setTakesOutputReports(false);

    QElapsedTimer clock;
    clock.start();
    form.Timer1Timer();
    const qint64 first = clock.elapsed();
    QVERIFY(bench_->showsFailure());
    QVERIFY2(first >= 550 && first < 1500, qPrintable(QString::number(first) + " ms"));
    QCOMPARE(counter.writesWaiting(), 1u);

    clock.restart();
    form.Timer1Timer();
    QVERIFY(bench_->showsFailure());
    QVERIFY2(clock.elapsed() < 300, qPrintable(QString::number(clock.elapsed()) + " ms: waited on a dead request"));
    runWithoutSpinning(2500);
    QVERIFY(bench_->showsFailure());
    QCOMPARE(counter.writesWaiting(), 1u);   // nothing queued behind the first
    QVERIFY(form.InterfaceConnected);        // a counter that is slow to take is still there

    // The kernel gives up on the write; the counter takes the next one.
    QVERIFY(bench_->waitFor([&] { return counter.writesWaiting() == 0; }, 6000));
    counter.setTakesOutputReports(true);
    form.Timer1Timer();
    QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
    QCOMPARE(counter.requests().size(), 1u);
}

// The kernel refuses the request at once: the poll ends then, not at its
// bound (nothing can answer a request that never went out), and shows the
// failure. A halted endpoint or a bus error leaves the counter held; EIO
// takes the node as gone, and the window holds it again as soon as the HID
// layer finds it still listed. Once the device takes requests again, the
// next tick reads it.
void TestUsbFaults::requestRefused_data()
{
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("takenAsGone");
    QTest::newRow("EPIPE, a halted endpoint") << EPIPE << false;
    QTest::newRow("EPROTO, a bus error") << EPROTO << false;
    QTest::newRow("EIO") << EIO << true;
}

void TestUsbFaults::requestRefused()
{
    QFETCH(int, error);
    QFETCH(bool, takenAsGone);
    UsbCounterSim &counter = bench_->addCounter();
    QVERIFY(startOn(counter));
    usb::TForm1 &form = bench_->form();
    hid::HidDevice *const held = form.CounterDevice;
    counter.setWriteError(error);

    QElapsedTimer clock;
    clock.start();
    form.Timer1Timer();
    const qint64 took = clock.elapsed();
    QVERIFY(bench_->showsFailure());
    QVERIFY2(took < usb::CounterLink::ReplyBound.count(),
             qPrintable(QString::number(took) + " ms: waited for a reply to a request that was refused"));
    QCOMPARE(counter.requests().size(), 1u);   // startOn's only

    counter.setWriteError(0);
    if (takenAsGone)
        QVERIFY(bench_->waitFor([&] { return form.CounterDevice && form.CounterDevice != held; }));
    runWithoutSpinning(1500);
    QCOMPARE(form.CounterDevice == held, !takenAsGone);
    form.Timer1Timer();
    QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
}

// In a container or chroot without udev nothing tells of arrivals and
// removals: the program says so once, finds the counter at start, and after
// a replug within a second by looking for itself.
void TestUsbFaults::noUdevRunning()
{
    usbsim::setUdevRunning(false);
    UsbCounterSim &counter = bench_->addCounter();
    QTest::ignoreMessage(QtWarningMsg,
                         QRegularExpression(QStringLiteral("^udev is not running \\(no /run/udev/control\\): ")));
    QVERIFY(startOn(counter));
    usb::TForm1 &form = bench_->form();
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QVERIFY(!form.HidCtl->hasUdevMonitor());

    counter.unplug();
    runWithoutSpinning(2500);
    QVERIFY(!form.InterfaceConnected);
    QVERIFY(bench_->showsFailure());

    QElapsedTimer clock;
    clock.start();
    QVERIFY(replugShowsReading(counter));
    QVERIFY2(clock.elapsed() < 1500, qPrintable(QString::number(clock.elapsed()) + " ms"));
}

// A second read-out started on the same counter leaves it to the first, says
// so once, and takes it when the first one ends. Neither reads the other's
// replies: the first one's readings stay right throughout.
void TestUsbFaults::anotherProgramHoldsTheCounter()
{
    UsbCounterSim &counter = bench_->addCounter();
    counter.plug();
    QProcess first;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("taravox.panel.debug=true"));
    first.setProcessEnvironment(env);
    first.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray log;
    connect(&first, &QProcess::readyRead, this, [&] { log += first.readAll(); });
    first.start(QStringLiteral(TARAVOX_USB_PROGRAM), {});
    QVERIFY(first.waitForStarted());
    const QByteArray reading = "Label4 = 00 049 380 Hz";
    QVERIFY(bench_->waitFor([&] { return log.contains(reading); }, 10000));

    QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral(
                                           "^\"/dev/hidraw0\" \\(04d8:a001\\) is in use by another program")));
    usb::TForm1 &form = bench_->startProgram();
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".")));
    QVERIFY(bench_->waitFor([&] { return !form.HidCtl->devices().empty(); }));
    runWithoutSpinning(2500);
    QVERIFY(!form.InterfaceConnected);
    QVERIFY(bench_->showsFailure());
    QVERIFY(log.count(reading) >= 3);
    QVERIFY2(!log.contains("Label4 = 00 000 000 Hz"), log.constData());

    first.terminate();
    QVERIFY(first.waitForFinished());
    QVERIFY(bench_->waitUntilHeld());
    form.Timer1Timer();
    QCOMPARE(bench_->frequencyLabel(), QStringLiteral("00 049 380 Hz"));
}

int main(int argc, char **argv) { return usbtest::runOnTestbed<TestUsbFaults>(argc, argv); }

#include "tst_usb_faults.moc"
