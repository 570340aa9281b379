// The USB counter, played on a umockdev testbed: the sysfs and udev view of
// a HID device with its report descriptor, a PTY as its /dev/hidrawN, the
// hidraw ioctls, and a device thread that answers each request at once,
// late or never. Plugging in and out follows what the kernel does: the
// remove event comes while sysfs is still there, then sysfs goes, then the
// node hangs up, so a reader blocked on it wakes at once.
//
// The calling process must run under libumockdev-preload and own exactly
// one testbed at a time (see umockdev_preload.h).
#pragma once

#include <array>
#include <atomic>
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

    struct Options {
        int index = 0;   // /dev/hidraw<index>, USB port 1-<index+1>
        std::uint16_t vendor = 0x04D8;
        std::uint16_t product = 0xA001;
        std::string name = "Taravox Counter";
        std::string serial = "TX0001";
        // 0: the descriptor declares no report IDs, as the counter's does,
        // and each reply is 8 data bytes with nothing in front. Otherwise the
        // reports carry this ID and a reply starts with it.
        std::uint8_t reportId = 0;
    };

    static constexpr std::size_t DataBytes = 8;

    UsbCounterSim(UMockdevTestbed *testbed, Options options);
    explicit UsbCounterSim(UMockdevTestbed *testbed) : UsbCounterSim(testbed, Options{}) {}
    ~UsbCounterSim();
    UsbCounterSim(const UsbCounterSim &) = delete;
    UsbCounterSim &operator=(const UsbCounterSim &) = delete;

    void plug();
    void unplug();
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

    const Options &options() const { return options_; }
    std::string devnode() const;
    std::string nodePath() const { return nodePath_; }   // the symlink inside the testbed
    std::vector<std::uint8_t> reportDescriptor() const;

    // What the host wrote, one entry per request (report-ID byte first).
    std::vector<std::vector<std::uint8_t>> requests() const;
    bool waitForRequests(std::size_t n, int timeoutMs) const;
    std::size_t repliesSent() const;
    bool waitForReplies(std::size_t n, int timeoutMs) const;

private:
    struct PlugContext;
    void deviceThread();
    static int onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *, void *context);
    static int onRead(UMockdevIoctlBase *, UMockdevIoctlClient *, void *context);
    static int onWrite(UMockdevIoctlBase *, UMockdevIoctlClient *, void *context);

    std::size_t requestBytes() const { return DataBytes + 1; }   // the host always writes the ID byte
    std::size_t replyBytes() const { return options_.reportId ? DataBytes + 1 : DataBytes; }

    UMockdevTestbed *testbed_;
    Options options_;
    std::vector<std::uint8_t> descriptor_;
    std::string usbPath_, interfacePath_, hidPath_, rawPath_, nodePath_;
    int master_ = -1;
    int wake_[2] = {-1, -1};
    std::thread thread_;
    std::atomic<bool> plugged_{false}, stop_{false};
    // One per plug-in: a descriptor opened before an unplug stays dead after
    // a replug under the same name, as with real hidraw.
    std::vector<std::unique_ptr<PlugContext>> plugs_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    Reply reply_ = Reply::AtOnce;
    int lateMs_ = 0;
    std::array<std::uint8_t, DataBytes> data_{0x00, 0x00, 0xFA, 0x30, 0x39, 0x00, 0x00, 0x00};
    std::optional<std::vector<std::uint8_t>> replyBytes_;
    std::vector<std::vector<std::uint8_t>> requests_;
    std::size_t replies_ = 0;
};

}  // namespace usbsim
