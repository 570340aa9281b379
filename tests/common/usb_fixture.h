// A umockdev testbed with emulated counters, and the USB read-out's window
// with its timer held so that the test makes the ticks. One testbed per test
// function: $UMOCKDEV_DIR is process-wide.
#pragma once

// glib's headers first: they use "signals" as a name, which Qt defines away.
#include <umockdev.h>

#include "Unit1.h"
#include "namespaces_required.h"
#include "process_cpu.h"
#include "udev_runtime.h"
#include "umockdev_preload.h"
#include "usb_counter_sim.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <memory>
#include <vector>

namespace usbtest {

class UsbBench {
public:
    // udev runs, as on a desktop, unless a test says otherwise.
    UsbBench() : testbed_(umockdev_testbed_new()) { usbsim::setUdevRunning(true); }
    ~UsbBench()
    {
        form_.reset();
        counters_.clear();
        if (testbed_)
            g_object_unref(testbed_);
        usbsim::setUdevRunning(true);
    }
    // Without a private /run/udev the emulated counters are never set up
    // as udev would set them up, and the program would not see them.
    bool isValid() const { return testbed_ != nullptr && usbsim::hasPrivateUdevRuntime(); }
    UMockdevTestbed *testbed() const { return testbed_; }

    usbsim::UsbCounterSim &addCounter(std::uint16_t vendor = 0x04D8, std::uint16_t product = 0xA001,
                                      std::uint8_t reportId = 0)
    {
        usbsim::UsbCounterSim::Options o;
        o.vendor = vendor;
        o.product = product;
        o.reportId = reportId;
        return addCounter(o);
    }
    usbsim::UsbCounterSim &addCounter(usbsim::UsbCounterSim::Options o)
    {
        o.index = int(counters_.size());
        counters_.push_back(std::make_unique<usbsim::UsbCounterSim>(testbed_, o));
        return *counters_.back();
    }

    // The program as main() starts it, but with its timer held: the test ticks.
    usb::TForm1 &startProgram()
    {
        form_ = std::make_unique<usb::TForm1>();
        form_->Timer1->stop();
        form_->show();
        return *form_;
    }
    usb::TForm1 &form() { return *form_; }

    QString gateLabel() const { return form_->Label1->text(); }
    QString frequencyLabel() const { return form_->Label4->text(); }
    bool showsFailure() const
    {
        return gateLabel() == panel::NotConnectedText && frequencyLabel() == panel::IdleFrequencyText;
    }

    // Runs the event loop until the condition holds, waking on each event
    // (the udev notifications) rather than on a fixed step.
    template <typename Condition>
    bool waitFor(Condition condition, int timeoutMs = 5000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        QTimer guard;
        guard.start(timeoutMs);   // wakes the loop once at the deadline
        while (!condition()) {
            if (deadline.hasExpired())
                return false;
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        }
        return true;
    }

    bool waitUntilHeld(bool held = true)
    {
        return waitFor([&] { return form_->InterfaceConnected == held; });
    }

    // The window as it runs by itself: its timer ticking, the event loop
    // turning, for this long. Returns the CPU time of the whole process
    // meanwhile, in seconds, emulator threads included: a spin anywhere shows.
    double runOnItsOwn(int ms)
    {
        form_->Timer1->start();
        const auto cpu = testcommon::cpuWhileRunning(std::chrono::milliseconds(ms));
        form_->Timer1->stop();
        return std::chrono::duration<double>(cpu).count();
    }

private:
    UMockdevTestbed *testbed_;
    std::vector<std::unique_ptr<usbsim::UsbCounterSim>> counters_;
    std::unique_ptr<usb::TForm1> form_;
};

// main() of a test on the testbed: skipped where namespaces are refused,
// and run again under umockdev's preload, which every hidraw call needs.
template <class Test>
int runOnTestbed(int argc, char **argv)
{
    testsupport::skipWhereNamespacesAreRefused(argv[0]);
    usbsim::ensureUmockdevPreload(argv);
    QApplication app(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

}  // namespace usbtest
