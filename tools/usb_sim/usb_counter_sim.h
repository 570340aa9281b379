// The USB counter, played on a umockdev testbed: the sysfs and udev view of
// a HID device with its report descriptor, a /dev/hidrawN node, the hidraw
// ioctls, and a device that answers each request at once, late or never.
//
// The node keeps the kernel's rules, not a byte stream's:
// - each read() returns one input report, cut to the size asked for and
//   never run together with the next; reports wait in a ring of 64, and
//   ones that find it full are dropped;
// - each write() is taken whole as one output report: fewer than 2 bytes,
//   or fewer than the output report's length, are refused with EINVAL, and
//   a leading report ID 0 is dropped before the device sees the rest;
// - a device that does not take its output reports holds each write, as
//   usbhid does, for 5 s (then ETIMEDOUT), until it takes it after all, or
//   until it is pulled out; one whose transfers fail makes them fail at once;
// - pulled out, the node hangs up (poll() gives POLLHUP, read() EIO,
//   write() and ioctl() ENODEV), and a descriptor opened before stays dead;
// - a node number stays taken while any descriptor of it is open, so a
//   counter plugged back in before the program let go of the old node comes
//   back as another /dev/hidrawN.
// Reads are served by the emulation, and a PTY behind the node tells poll()
// when one is waiting: one byte on it per report in the ring. A read with
// nothing waiting fails with EAGAIN, as on a node opened O_NONBLOCK; a
// program that blocks in read() must poll first. All open files of a node
// share one ring, where the kernel gives each its own copy.
//
// Plugging in and out follows what the kernel and udev do: udev's database
// entry, then sysfs and the add event; on removal the node dies first, then
// the remove event comes while sysfs is still there, then sysfs goes.
//
// The calling process must run under libumockdev-preload with a private
// /run/udev, and own exactly one testbed at a time (see umockdev_preload.h).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _UMockdevTestbed UMockdevTestbed;
typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;

namespace usbsim {

class UsbCounterSim {
public:
    enum class Reply {
        AtOnce,   // answer every request straight away
        Late,     // answer after lateMs
        Never,    // take requests, answer none
    };
    // What udev does about it.
    enum class Udev {
        Tells,     // sets the device up and sends its events
        Pending,   // plugging in: has not finished setting it up (see finishUdevSetup)
        Silent,    // pulling out: its events are lost
    };

    struct Options {
        int index = 0;   // USB port 1-<index+1>; the node number is the kernel's choice
        std::uint16_t vendor = 0x04D8;
        std::uint16_t product = 0xA001;
        std::string name = "Taravox Counter";
        std::string serial = "TX0001";
        // 0: input and output reports carry no report ID, as the counter's
        // do, and each reply is 8 data bytes with nothing in front.
        // Otherwise both carry this ID and a reply starts with it.
        std::uint8_t reportId = 0;
        // Not 0: the descriptor also declares a feature report with this ID.
        // Numbering goes by kind: the input reports stay as reportId has them.
        std::uint8_t featureReportId = 0;
        // Not 0 (numbered devices only): a second input report with this ID,
        // declared after the reply's, which the device sends before each
        // reply. Taken for the reply, it would read as 50 ms, count 0x1111.
        std::uint8_t otherInputReportId = 0;
        // False: sysfs has no report_descriptor; only the node gives it.
        bool descriptorInSysfs = true;
        // Empty: the counter's descriptor, as the options above shape it.
        // Otherwise this one, whatever it says.
        std::vector<std::uint8_t> descriptor;
    };

    static constexpr std::size_t DataBytes = 8;
    static constexpr std::size_t RingLength = 64;
    static constexpr std::chrono::milliseconds KernelWriteTimeout{5000};

    UsbCounterSim(UMockdevTestbed *testbed, Options options);
    explicit UsbCounterSim(UMockdevTestbed *testbed) : UsbCounterSim(testbed, Options{}) {}
    ~UsbCounterSim();
    UsbCounterSim(const UsbCounterSim &) = delete;
    UsbCounterSim &operator=(const UsbCounterSim &) = delete;

    void plug(Udev udev = Udev::Tells);
    // The database entry and a second add event, as udev sends once it is done.
    void finishUdevSetup();
    void unplug(Udev udev = Udev::Tells);
    bool isPlugged() const { return plugged_; }

    void setReply(Reply reply, int lateMs = 0);
    // The data bytes of each answer (the 9-byte view without its report ID).
    void setReplyData(const std::array<std::uint8_t, DataBytes> &data);
    // Gate and count at the places the counter puts them.
    void setReading(std::uint8_t gate, std::uint16_t count);
    // Answers every request with exactly these bytes as the report, report
    // ID included if any: any length, any values. For feeding the read-out
    // arbitrary input; setReplyData() and setReading() go back to the reading.
    void setReplyBytes(std::vector<std::uint8_t> bytes);
    // False: the device takes no output report, and writes wait (see above).
    // Back to true, it takes the waiting ones and answers them.
    void setTakesOutputReports(bool takes);
    std::size_t writesWaiting() const;
    // Non-zero: every write fails at once with this error, as usbhid's does
    // with EPIPE for a halted endpoint or EPROTO and EIO after a bus error.
    // 0 takes them again.
    void setWriteError(int error);

    const Options &options() const { return options_; }
    std::string devnode() const;   // "/dev/hidrawN" of the current or last plug-in
    int nodeNumber() const { return node_; }
    std::string nodePath() const { return nodePath_; }   // the node inside the testbed
    std::vector<std::uint8_t> reportDescriptor() const;

    // What the device received, one entry per output report taken: the
    // host's bytes without a leading report ID 0, as usbhid sends them.
    std::vector<std::vector<std::uint8_t>> requests() const;
    bool waitForRequests(std::size_t n, int timeoutMs) const;
    std::size_t repliesSent() const;
    bool waitForReplies(std::size_t n, int timeoutMs) const;

private:
    struct PlugContext;
    struct WaitingWrite;
    struct LateReport;

    void deviceThread();
    void takeRequest(PlugContext &plug, std::vector<std::uint8_t> request);
    void deliver(PlugContext &plug, const std::vector<std::uint8_t> &report);
    bool nodeNumberTaken(int number);
    static int onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *, void *context);
    static int onRead(UMockdevIoctlBase *, UMockdevIoctlClient *, void *context);
    static int onWrite(UMockdevIoctlBase *, UMockdevIoctlClient *, void *context);
    static void onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *, void *context);

    std::size_t outputReportBytes() const { return DataBytes + 1; }   // the host always writes the ID byte

    UMockdevTestbed *testbed_;
    Options options_;
    std::vector<std::uint8_t> descriptor_;
    std::string usbPath_, interfacePath_, hidPath_, rawPath_, nodePath_;
    int node_ = -1;
    std::atomic<bool> plugged_{false};
    // One per plug-in: a descriptor opened before an unplug stays dead after
    // a replug, as with real hidraw.
    std::vector<std::unique_ptr<PlugContext>> plugs_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stop_ = false;
    Reply reply_ = Reply::AtOnce;
    int lateMs_ = 0;
    bool takesOutputReports_ = true;
    int writeError_ = 0;
    std::array<std::uint8_t, DataBytes> data_{0x00, 0x00, 0xFA, 0x30, 0x39, 0x00, 0x00, 0x00};
    std::optional<std::vector<std::uint8_t>> replyBytes_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::size_t replies_ = 0;
    std::vector<WaitingWrite> waiting_;
    std::vector<LateReport> late_;
    std::thread thread_;   // late answers and writes the kernel gives up on
};

}  // namespace usbsim
