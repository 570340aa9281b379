#include "usb_counter_sim.h"

#include <umockdev.h>

#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace usbsim {

namespace {

using Clock = std::chrono::steady_clock;

std::string hex4(unsigned v, bool upper)
{
    char b[8];
    std::snprintf(b, sizeof b, upper ? "%04X" : "%04x", v);
    return b;
}

}  // namespace

struct UsbCounterSim::PlugContext {
    UsbCounterSim *sim = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    std::atomic<bool> gone{false};
};

UsbCounterSim::UsbCounterSim(UMockdevTestbed *testbed, Options options)
    : testbed_(testbed), options_(std::move(options))
{
    // Vendor-defined: one collection, 8 bytes in, 8 bytes out.
    descriptor_ = {0x06, 0x00, 0xFF,   // Usage Page (vendor 0xFF00)
                   0x09, 0x01,         // Usage 1
                   0xA1, 0x01};        // Collection (Application)
    if (options_.reportId)
        descriptor_.insert(descriptor_.end(), {0x85, options_.reportId});   // Report ID
    descriptor_.insert(descriptor_.end(), {
                   0x15, 0x00,         //   Logical Minimum 0
                   0x26, 0xFF, 0x00,   //   Logical Maximum 255
                   0x75, 0x08,         //   Report Size 8
                   0x95, 0x08,         //   Report Count 8
                   0x09, 0x01, 0x81, 0x02,   // Input (Data, Var, Abs)
                   0x09, 0x01, 0x91, 0x02,   // Output (Data, Var, Abs)
                   0xC0});             // End Collection
}

UsbCounterSim::~UsbCounterSim()
{
    if (plugged_)
        unplug();
    for (auto &p : plugs_)
        g_object_unref(p->handler);
}

std::string UsbCounterSim::devnode() const
{
    return "/dev/hidraw" + std::to_string(options_.index);
}

std::vector<std::uint8_t> UsbCounterSim::reportDescriptor() const
{
    return descriptor_;
}

void UsbCounterSim::plug()
{
    if (plugged_)
        return;
    const int n = options_.index;
    const std::string port = std::to_string(n + 1);
    const unsigned vendor = options_.vendor, product = options_.product;

    // add_device() checks the parent through the preload, hence the
    // requirement that this process runs under it.
    g_autofree char *usbDev = umockdev_testbed_add_device(
        testbed_, "usb", ("pci0000:00/0000:00:14.0/usb1/1-" + port).c_str(), nullptr,
        "idVendor", hex4(vendor, false).c_str(), "idProduct", hex4(product, false).c_str(),
        "manufacturer", "Taravox", "product", options_.name.c_str(), "serial", options_.serial.c_str(), nullptr,
        "DEVTYPE", "usb_device", nullptr);
    if (!usbDev)
        throw std::runtime_error("cannot add the USB device (is libumockdev-preload loaded?)");
    usbPath_ = usbDev;
    g_autofree char *interface = umockdev_testbed_add_device(
        testbed_, "usb", ("1-" + port + ":1.0").c_str(), usbDev, "bInterfaceClass", "03", nullptr,
        "DEVTYPE", "usb_interface", nullptr);
    interfacePath_ = interface ? interface : "";
    const std::string hidName = "0003:" + hex4(vendor, true) + ":" + hex4(product, true) + "." + hex4(unsigned(n + 1), true);
    const std::string hidId = "0003:0000" + hex4(vendor, true) + ":0000" + hex4(product, true);
    g_autofree char *hid = umockdev_testbed_add_device(
        testbed_, "hid", hidName.c_str(), interface, nullptr,
        "HID_ID", hidId.c_str(), "HID_NAME", options_.name.c_str(), "HID_UNIQ", options_.serial.c_str(),
        "HID_PHYS", ("usb-0000:00:14.0-" + port + "/input0").c_str(), "DRIVER", "hid-generic", nullptr);
    if (!hid)
        throw std::runtime_error("cannot add the HID device");
    hidPath_ = hid;
    umockdev_testbed_set_attribute_binary(testbed_, hid, "report_descriptor", descriptor_.data(),
                                          int(descriptor_.size()));

    // Our own PTY as the node, so that unplugging can hang it up and a
    // replug can use the same name again.
    int slave = -1;
    char pts[128];
    if (openpty(&master_, &slave, pts, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    termios t;
    tcgetattr(master_, &t);
    cfmakeraw(&t);
    tcsetattr(master_, TCSANOW, &t);
    ::close(slave);
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(master_, F_SETFL, O_NONBLOCK);
    g_autofree char *root = umockdev_testbed_get_root_dir(testbed_);
    const std::string devDir = std::string(root) + "/dev";
    ::mkdir(devDir.c_str(), 0755);
    nodePath_ = devDir + "/hidraw" + std::to_string(n);
    ::unlink(nodePath_.c_str());
    if (::symlink(pts, nodePath_.c_str()) != 0)
        throw std::runtime_error("cannot link " + nodePath_);

    plugs_.push_back(std::make_unique<PlugContext>());
    PlugContext *context = plugs_.back().get();
    context->sim = this;
    context->handler = umockdev_ioctl_base_new();
    g_signal_connect(context->handler, "handle-ioctl", G_CALLBACK(&UsbCounterSim::onIoctl), context);
    g_signal_connect(context->handler, "handle-read", G_CALLBACK(&UsbCounterSim::onRead), context);
    g_signal_connect(context->handler, "handle-write", G_CALLBACK(&UsbCounterSim::onWrite), context);
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode().c_str(), context->handler, &error)) {
        const std::string why = error ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("attach_ioctl: " + why);
    }

    // The hidraw device last: adding it sends the "add" event, and by then
    // everything a program looks at must be in place.
    g_autofree char *raw = umockdev_testbed_add_device(
        testbed_, "hidraw", ("hidraw/hidraw" + std::to_string(n)).c_str(), hid,
        "dev", ("243:" + std::to_string(n)).c_str(), nullptr,
        "DEVNAME", devnode().c_str(), "MAJOR", "243", "MINOR", std::to_string(n).c_str(), nullptr);
    rawPath_ = raw ? raw : "";

    if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("pipe2");
    stop_ = false;
    plugged_ = true;
    thread_ = std::thread(&UsbCounterSim::deviceThread, this);
}

void UsbCounterSim::unplug()
{
    if (!plugged_)
        return;
    plugged_ = false;
    plugs_.back()->gone = true;
    // The remove events need the sysfs directories, so they go first.
    umockdev_testbed_uevent(testbed_, rawPath_.c_str(), "remove");
    umockdev_testbed_uevent(testbed_, hidPath_.c_str(), "remove");
    // Bottom-up: removing a parent leaves its children's links behind, and
    // those would make the next plug() abort.
    for (const std::string *p : {&rawPath_, &hidPath_, &interfacePath_, &usbPath_})
        umockdev_testbed_remove_device(testbed_, p->c_str());
    stop_ = true;
    const char c = 1;
    (void)!::write(wake_[1], &c, 1);
    if (thread_.joinable())
        thread_.join();
    ::close(master_);   // hang-up: a blocked poll() or read() on the node returns now
    master_ = -1;
    ::close(wake_[0]);
    ::close(wake_[1]);
    wake_[0] = wake_[1] = -1;
    ::unlink(nodePath_.c_str());
    // Descriptors opened before stay with the old handler and keep failing.
    GError *error = nullptr;
    umockdev_testbed_detach_ioctl(testbed_, devnode().c_str(), &error);
    g_clear_error(&error);
}

void UsbCounterSim::setReply(Reply reply, int lateMs)
{
    std::lock_guard lock(mutex_);
    reply_ = reply;
    lateMs_ = lateMs;
}

void UsbCounterSim::setReplyData(const std::array<std::uint8_t, DataBytes> &data)
{
    std::lock_guard lock(mutex_);
    data_ = data;
    replyBytes_.reset();
}

void UsbCounterSim::setReplyBytes(std::vector<std::uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    replyBytes_ = std::move(bytes);
}

void UsbCounterSim::setReading(std::uint8_t gate, std::uint16_t count)
{
    // Bytes 3, 4 and 5 of the 9-byte view.
    setReplyData({0x00, 0x00, gate, std::uint8_t(count >> 8), std::uint8_t(count), 0x00, 0x00, 0x00});
}

std::vector<std::vector<std::uint8_t>> UsbCounterSim::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

bool UsbCounterSim::waitForRequests(std::size_t n, int timeoutMs) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return requests_.size() >= n; });
}

std::size_t UsbCounterSim::repliesSent() const
{
    std::lock_guard lock(mutex_);
    return replies_;
}

bool UsbCounterSim::waitForReplies(std::size_t n, int timeoutMs) const
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return replies_ >= n; });
}

void UsbCounterSim::deviceThread()
{
    std::vector<std::uint8_t> received;
    struct Pending {
        Clock::time_point due;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Pending> pending;
    while (!stop_) {
        int timeout = 50;
        if (!pending.empty()) {
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(pending.front().due - Clock::now());
            timeout = int(std::max<long long>(0, ms.count()));
        }
        pollfd p[2] = {{wake_[0], POLLIN, 0}, {master_, POLLIN, 0}};
        if (::poll(p, 2, timeout) < 0 && errno != EINTR)
            break;
        if (p[1].revents & POLLIN) {
            std::uint8_t buf[256];
            const ssize_t k = ::read(master_, buf, sizeof buf);
            if (k > 0)
                received.insert(received.end(), buf, buf + k);
        } else if (p[1].revents & POLLHUP) {
            // Nobody has the node open. hidraw drops reports nobody reads;
            // and the master would report POLLHUP at once, so wait instead.
            received.clear();
            pending.clear();
            pollfd w = {wake_[0], POLLIN, 0};
            ::poll(&w, 1, 10);
            continue;
        }
        // The PTY is a byte stream; cut it into requests by their length.
        while (received.size() >= requestBytes()) {
            std::vector<std::uint8_t> request(received.begin(), received.begin() + long(requestBytes()));
            received.erase(received.begin(), received.begin() + long(requestBytes()));
            std::vector<std::uint8_t> answer;
            Reply reply;
            int lateMs;
            {
                std::lock_guard lock(mutex_);
                requests_.push_back(std::move(request));
                reply = reply_;
                lateMs = lateMs_;
                if (replyBytes_) {
                    answer = *replyBytes_;
                } else {
                    if (options_.reportId)
                        answer.push_back(options_.reportId);
                    answer.insert(answer.end(), data_.begin(), data_.end());
                }
            }
            changed_.notify_all();
            if (reply == Reply::AtOnce)
                pending.push_back({Clock::now(), answer});
            else if (reply == Reply::Late)
                pending.push_back({Clock::now() + std::chrono::milliseconds(lateMs), answer});
        }
        while (!pending.empty() && pending.front().due <= Clock::now()) {
            (void)!::write(master_, pending.front().bytes.data(), pending.front().bytes.size());
            pending.erase(pending.begin());
            {
                std::lock_guard lock(mutex_);
                ++replies_;
            }
            changed_.notify_all();
        }
    }
}

int UsbCounterSim::onRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *context)
{
    if (!static_cast<PlugContext *>(context)->gone)
        return FALSE;   // the program reads the PTY itself
    umockdev_ioctl_client_complete(client, -1, EIO);   // hidraw after a disconnect
    return TRUE;
}

int UsbCounterSim::onWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *context)
{
    if (!static_cast<PlugContext *>(context)->gone)
        return FALSE;
    umockdev_ioctl_client_complete(client, -1, ENODEV);
    return TRUE;
}

// Runs on the testbed's worker thread, which serves every emulated node:
// it must answer at once and never wait.
int UsbCounterSim::onIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *contextPtr)
{
    auto *context = static_cast<PlugContext *>(contextPtr);
    const UsbCounterSim *sim = context->sim;
    if (context->gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const gulong request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    GError *error = nullptr;
    auto resolve = [&](std::size_t len) { return umockdev_ioctl_data_resolve(arg, 0, len, &error); };
    const auto &rdesc = sim->descriptor_;
    UMockdevIoctlData *data = nullptr;
    if (request == HIDIOCGRDESCSIZE && (data = resolve(sizeof(int)))) {
        *reinterpret_cast<int *>(data->data) = int(rdesc.size());
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (request == HIDIOCGRDESC && (data = resolve(sizeof(hidraw_report_descriptor)))) {
        auto *rd = reinterpret_cast<hidraw_report_descriptor *>(data->data);
        if (rd->size > HID_MAX_DESCRIPTOR_SIZE) {
            umockdev_ioctl_client_complete(client, -1, EINVAL);
        } else {
            std::memcpy(rd->value, rdesc.data(), std::min<std::size_t>(rd->size, rdesc.size()));
            umockdev_ioctl_client_complete(client, 0, 0);
        }
    } else if (request == HIDIOCGRAWINFO && (data = resolve(sizeof(hidraw_devinfo)))) {
        auto *info = reinterpret_cast<hidraw_devinfo *>(data->data);
        info->bustype = BUS_USB;
        info->vendor = std::int16_t(sim->options_.vendor);
        info->product = std::int16_t(sim->options_.product);
        umockdev_ioctl_client_complete(client, 0, 0);
    } else if (_IOC_TYPE(request) == 'H' && (_IOC_NR(request) == 0x04 || _IOC_NR(request) == 0x05 || _IOC_NR(request) == 0x08)) {
        // name, physical location and serial, each with the length in the request
        const std::string text = _IOC_NR(request) == 0x04 ? sim->options_.name
                                 : _IOC_NR(request) == 0x05
                                     ? "usb-0000:00:14.0-" + std::to_string(sim->options_.index + 1) + "/input0"
                                     : sim->options_.serial;
        const std::size_t len = _IOC_SIZE(request);
        if ((data = resolve(len))) {
            const std::size_t n = std::min(len, text.size() + 1);
            std::memcpy(data->data, text.c_str(), n);
            umockdev_ioctl_client_complete(client, long(n), 0);
        } else {
            umockdev_ioctl_client_complete(client, -1, EFAULT);
        }
    } else {
        umockdev_ioctl_client_complete(client, -1, error ? EFAULT : ENOTTY);   // ENOTTY: as hidraw for others
    }
    if (data)
        g_object_unref(data);
    g_clear_error(&error);
    return TRUE;
}

}  // namespace usbsim
