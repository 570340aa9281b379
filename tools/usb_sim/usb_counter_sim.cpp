#include "usb_counter_sim.h"

#include "udev_runtime.h"

#include <umockdev.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <linux/input.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>
#include <string_view>

namespace usbsim {

namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned HidrawMajor = 243;
constexpr long MaxReportBytes = 16384;   // the kernel's HID_MAX_BUFFER_SIZE
constexpr std::uint8_t Mark = 0x01;      // one on the PTY per report waiting
constexpr std::array<std::uint8_t, UsbCounterSim::DataBytes> OtherReportData{0x00, 0x00, 50, 0x11, 0x11,
                                                                             0x00, 0x00, 0x00};

std::string hex4(unsigned v, bool upper)
{
    char b[8];
    std::snprintf(b, sizeof b, upper ? "%04X" : "%04x", v);
    return b;
}

// Every emulated counter, so that node numbers are handed out across all of
// a testbed's counters as the kernel hands out hidraw minors.
std::mutex registryMutex;
std::vector<UsbCounterSim *> registry;

// Whether any process, this one included, still has the PTY open, leaving
// out our own descriptor of it. Once its master is closed the PTY's name is
// gone from /dev/pts, and /proc shows it as deleted; our descriptor keeps
// the number from going to another PTY meanwhile.
bool ptyOpenElsewhere(const std::string &pty, int ownFd)
{
    const std::string deleted = pty + " (deleted)";
    DIR *proc = ::opendir("/proc");
    if (!proc)
        return true;   // cannot tell: the number stays taken
    const int self = int(::getpid());
    bool open = false;
    while (dirent *process = open ? nullptr : ::readdir(proc)) {
        if (!std::isdigit(static_cast<unsigned char>(process->d_name[0])))
            continue;
        const bool mine = std::atoi(process->d_name) == self;
        DIR *fds = ::opendir(("/proc/" + std::string(process->d_name) + "/fd").c_str());
        if (!fds)
            continue;
        while (dirent *fd = ::readdir(fds)) {
            if (fd->d_name[0] == '.' || (mine && std::atoi(fd->d_name) == ownFd))
                continue;
            char target[PATH_MAX];
            const ssize_t k = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof target - 1);
            const std::string_view link(target, k > 0 ? std::size_t(k) : 0);
            if (link == pty || link == deleted) {
                open = true;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return open;
}

}  // namespace

struct UsbCounterSim::PlugContext {
    UsbCounterSim *sim = nullptr;
    UMockdevIoctlBase *handler = nullptr;
    int number = -1;
    std::string pty;
    int master = -1;
    // Ours: it keeps the PTY's number from being reused while the node's
    // number may still be taken, and lets the marks on it be flushed.
    int slave = -1;
    std::atomic<bool> gone{false};

    std::mutex mutex;   // the ring and the clients
    std::deque<std::vector<std::uint8_t>> ring;
    // One per open file of the node. Weak: umockdev keeps a client while
    // its file is open, and must be the one to let it go.
    std::vector<std::unique_ptr<GWeakRef, void (*)(GWeakRef *)>> clients;

    static void dropClient(GWeakRef *client)
    {
        g_weak_ref_clear(client);
        delete client;
    }

    // After every change to the ring: as many marks on the PTY as reports
    // in the ring. Marks are written to the master and arrive at the slave
    // a little later, so the slave's input is flushed and the count written
    // anew rather than reckoned with.
    void remark()
    {
        if (master < 0 || slave < 0)   // pulled out, or the simulator is gone
            return;
        ::tcflush(slave, TCIFLUSH);
        const std::vector<std::uint8_t> marks(ring.size(), Mark);
        if (!marks.empty())
            (void)!::write(master, marks.data(), marks.size());
    }

    static bool isOpen(GWeakRef *client)
    {
        auto *c = static_cast<UMockdevIoctlClient *>(g_weak_ref_get(client));
        const bool open = c && umockdev_ioctl_client_get_connected(c);
        if (c)
            g_object_unref(c);
        return open;
    }

    bool anyOpenFile()
    {
        return std::any_of(clients.begin(), clients.end(), [](const auto &c) { return isOpen(c.get()); });
    }
};

struct UsbCounterSim::WaitingWrite {
    PlugContext *plug = nullptr;
    UMockdevIoctlClient *client = nullptr;
    std::vector<std::uint8_t> request;   // as the device would get it
    long length = 0;                     // as the host wrote it
    Clock::time_point due;
};

struct UsbCounterSim::LateReport {
    PlugContext *plug = nullptr;
    Clock::time_point due;
    std::vector<std::vector<std::uint8_t>> reports;
};

UsbCounterSim::UsbCounterSim(UMockdevTestbed *testbed, Options options)
    : testbed_(testbed), options_(std::move(options))
{
    if (options_.otherInputReportId && (!options_.reportId || options_.otherInputReportId == options_.reportId))
        throw std::invalid_argument("a second input report needs numbered reports and an ID of its own");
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
                   0x09, 0x01, 0x81, 0x02,    // Input (Data, Var, Abs)
                   0x09, 0x01, 0x91, 0x02});  // Output (Data, Var, Abs)
    if (options_.otherInputReportId)
        descriptor_.insert(descriptor_.end(), {0x85, options_.otherInputReportId, 0x09, 0x01, 0x81, 0x02});
    if (options_.featureReportId)
        descriptor_.insert(descriptor_.end(), {0x85, options_.featureReportId, 0x09, 0x01, 0xB1, 0x02});
    descriptor_.push_back(0xC0);       // End Collection
    if (!options_.descriptor.empty())
        descriptor_ = options_.descriptor;
    {
        std::lock_guard lock(registryMutex);
        registry.push_back(this);
    }
    thread_ = std::thread(&UsbCounterSim::deviceThread, this);
}

UsbCounterSim::~UsbCounterSim()
{
    if (plugged_)
        unplug();
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    {
        std::lock_guard lock(registryMutex);
        std::erase(registry, this);
    }
    // umockdev's worker thread may still be inside a handler, or about to
    // run one for a client that connected a moment ago: each context goes
    // with its handler object, once umockdev lets that go, and answers as
    // a pulled-out node meanwhile.
    for (auto &p : plugs_) {
        {
            std::lock_guard lock(p->mutex);
            p->gone = true;
            for (int *fd : {&p->slave, &p->master}) {
                if (*fd >= 0)
                    ::close(*fd);
                *fd = -1;
            }
            p->clients.clear();
        }
        UMockdevIoctlBase *handler = p->handler;
        g_object_set_data_full(G_OBJECT(handler), "taravox-plug-context", p.release(),
                               [](gpointer context) { delete static_cast<PlugContext *>(context); });
        g_object_unref(handler);
    }
}

std::string UsbCounterSim::devnode() const
{
    return "/dev/hidraw" + std::to_string(node_);
}

std::vector<std::uint8_t> UsbCounterSim::reportDescriptor() const
{
    return descriptor_;
}

bool UsbCounterSim::nodeNumberTaken(int number)
{
    for (auto &p : plugs_) {
        if (p->number != number || p->slave < 0)
            continue;
        if (!p->gone)
            return true;
        // Pulled out: taken until the last descriptor of the old node
        // closes. Our list of open files learns of a close a moment late,
        // so it is given that moment, and then checked against /proc.
        bool open = true;
        for (int i = 0; open && i < 10; ++i) {
            if (i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            std::lock_guard lock(p->mutex);
            open = p->anyOpenFile();
        }
        if (open && ptyOpenElsewhere(p->pty, p->slave))
            return true;
        ::close(p->slave);
        p->slave = -1;
    }
    return false;
}

void UsbCounterSim::plug(Udev udev)
{
    if (plugged_)
        return;
    // The lowest number nobody holds, as the kernel hands out minors.
    int number = 0;
    {
        std::lock_guard lock(registryMutex);
        auto taken = [&](int n) {
            return std::any_of(registry.begin(), registry.end(), [&](UsbCounterSim *s) {
                return s->testbed_ == testbed_ && s->nodeNumberTaken(n);
            });
        };
        while (taken(number))
            ++number;
    }
    node_ = number;
    const std::string n = std::to_string(number);
    const std::string port = std::to_string(options_.index + 1);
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
    const std::string hidName =
        "0003:" + hex4(vendor, true) + ":" + hex4(product, true) + "." + hex4(unsigned(options_.index + 1), true);
    const std::string hidId = "0003:0000" + hex4(vendor, true) + ":0000" + hex4(product, true);
    g_autofree char *hid = umockdev_testbed_add_device(
        testbed_, "hid", hidName.c_str(), interface, nullptr,
        "HID_ID", hidId.c_str(), "HID_NAME", options_.name.c_str(), "HID_UNIQ", options_.serial.c_str(),
        "HID_PHYS", ("usb-0000:00:14.0-" + port + "/input0").c_str(), "DRIVER", "hid-generic", nullptr);
    if (!hid)
        throw std::runtime_error("cannot add the HID device");
    hidPath_ = hid;
    if (options_.descriptorInSysfs)
        umockdev_testbed_set_attribute_binary(testbed_, hid, "report_descriptor", descriptor_.data(),
                                              int(descriptor_.size()));

    // Our own PTY behind the node, so that unplugging can hang it up and a
    // replug can use the same name again.
    auto context = std::make_unique<PlugContext>();
    context->sim = this;
    context->number = number;
    char pty[128];
    if (openpty(&context->master, &context->slave, pty, nullptr, nullptr) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    context->pty = pty;
    termios t;
    tcgetattr(context->master, &t);
    cfmakeraw(&t);
    tcsetattr(context->master, TCSANOW, &t);
    for (const int fd : {context->master, context->slave}) {
        fcntl(fd, F_SETFD, FD_CLOEXEC);
        fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    g_autofree char *root = umockdev_testbed_get_root_dir(testbed_);
    const std::string devDir = std::string(root) + "/dev";
    ::mkdir(devDir.c_str(), 0755);
    nodePath_ = devDir + "/hidraw" + n;
    ::unlink(nodePath_.c_str());
    if (::symlink(pty, nodePath_.c_str()) != 0)
        throw std::runtime_error("cannot link " + nodePath_);

    context->handler = umockdev_ioctl_base_new();
    g_signal_connect(context->handler, "handle-ioctl", G_CALLBACK(&UsbCounterSim::onIoctl), context.get());
    g_signal_connect(context->handler, "handle-read", G_CALLBACK(&UsbCounterSim::onRead), context.get());
    g_signal_connect(context->handler, "handle-write", G_CALLBACK(&UsbCounterSim::onWrite), context.get());
    g_signal_connect(context->handler, "client-connected", G_CALLBACK(&UsbCounterSim::onClientConnected),
                     context.get());
    plugs_.push_back(std::move(context));
    GError *error = nullptr;
    if (!umockdev_testbed_attach_ioctl(testbed_, devnode().c_str(), plugs_.back()->handler, &error)) {
        const std::string why = error ? error->message : "?";
        g_clear_error(&error);
        throw std::runtime_error("attach_ioctl: " + why);
    }

    // udev has set the node up before anyone hears of it.
    if (udev == Udev::Tells && isUdevRunning())
        addUdevDatabaseEntry(HidrawMajor, unsigned(number));
    // The hidraw device last: adding it sends the "add" event, and by then
    // everything a program looks at must be in place.
    g_autofree char *raw = umockdev_testbed_add_device(
        testbed_, "hidraw", ("hidraw/hidraw" + n).c_str(), hid, "dev", (std::to_string(HidrawMajor) + ":" + n).c_str(),
        nullptr, "DEVNAME", devnode().c_str(), "MAJOR", std::to_string(HidrawMajor).c_str(), "MINOR", n.c_str(),
        nullptr);
    rawPath_ = raw ? raw : "";
    plugged_ = true;
}

void UsbCounterSim::finishUdevSetup()
{
    if (!plugged_)
        return;
    if (isUdevRunning())
        addUdevDatabaseEntry(HidrawMajor, unsigned(node_));
    umockdev_testbed_uevent(testbed_, rawPath_.c_str(), "add");
}

void UsbCounterSim::unplug(Udev udev)
{
    if (!plugged_)
        return;
    plugged_ = false;
    PlugContext &plug = *plugs_.back();
    plug.gone = true;
    {
        std::lock_guard lock(plug.mutex);
        plug.ring.clear();
    }
    removeUdevDatabaseEntry(HidrawMajor, unsigned(node_));
    // The remove events need the sysfs directories, so they go first.
    if (udev != Udev::Silent) {
        umockdev_testbed_uevent(testbed_, rawPath_.c_str(), "remove");
        umockdev_testbed_uevent(testbed_, hidPath_.c_str(), "remove");
    }
    // Bottom-up: removing a parent leaves its children's links behind, and
    // those would make the next plug() abort.
    for (const std::string *p : {&rawPath_, &hidPath_, &interfacePath_, &usbPath_})
        umockdev_testbed_remove_device(testbed_, p->c_str());

    // Writes under way fail as at a disconnect; late answers never come.
    std::vector<WaitingWrite> failed;
    {
        std::lock_guard lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->plug == &plug) {
                failed.push_back(*it);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        std::erase_if(late_, [&](const LateReport &l) { return l.plug == &plug; });
    }
    for (const WaitingWrite &w : failed) {
        umockdev_ioctl_client_complete(w.client, -1, ESHUTDOWN);
        g_object_unref(w.client);
    }

    {
        std::lock_guard lock(plug.mutex);
        ::close(plug.master);   // hang-up: a blocked poll() or read() on the node returns now
        plug.master = -1;
    }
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

void UsbCounterSim::setTakesOutputReports(bool takes)
{
    std::vector<WaitingWrite> taken;
    {
        std::lock_guard lock(mutex_);
        takesOutputReports_ = takes;
        if (takes)
            taken.swap(waiting_);
    }
    for (WaitingWrite &w : taken) {
        takeRequest(*w.plug, std::move(w.request));
        umockdev_ioctl_client_complete(w.client, w.length, 0);
        g_object_unref(w.client);
    }
}

void UsbCounterSim::setWriteError(int error)
{
    std::lock_guard lock(mutex_);
    writeError_ = error;
}

std::size_t UsbCounterSim::writesWaiting() const
{
    std::lock_guard lock(mutex_);
    return waiting_.size();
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

// From the testbed's worker thread (a write taken) or from ours (a write
// taken after all); never waits.
void UsbCounterSim::takeRequest(PlugContext &plug, std::vector<std::uint8_t> request)
{
    std::vector<std::vector<std::uint8_t>> answer;
    Reply reply;
    int lateMs;
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
        reply = reply_;
        lateMs = lateMs_;
        if (options_.otherInputReportId) {
            answer.push_back({options_.otherInputReportId});
            answer.back().insert(answer.back().end(), OtherReportData.begin(), OtherReportData.end());
        }
        if (replyBytes_) {
            answer.push_back(*replyBytes_);
        } else {
            answer.emplace_back();
            if (options_.reportId)
                answer.back().push_back(options_.reportId);
            answer.back().insert(answer.back().end(), data_.begin(), data_.end());
        }
        if (reply == Reply::Late)
            late_.push_back({&plug, Clock::now() + std::chrono::milliseconds(lateMs), answer});
    }
    changed_.notify_all();
    if (reply != Reply::AtOnce)
        return;
    for (const auto &report : answer)
        deliver(plug, report);
    {
        std::lock_guard lock(mutex_);
        ++replies_;
    }
    changed_.notify_all();
}

void UsbCounterSim::deliver(PlugContext &plug, const std::vector<std::uint8_t> &report)
{
    // The kernel drops empty reports, reports for a node nobody has open,
    // and reports that find the ring full.
    if (report.empty())
        return;
    std::lock_guard lock(plug.mutex);
    if (plug.gone || plug.ring.size() >= RingLength || !plug.anyOpenFile())
        return;
    plug.ring.push_back(report);
    (void)!::write(plug.master, &Mark, 1);
}

void UsbCounterSim::deviceThread()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        auto next = Clock::time_point::max();
        for (const WaitingWrite &w : waiting_)
            next = std::min(next, w.due);
        for (const LateReport &l : late_)
            next = std::min(next, l.due);
        if (next == Clock::time_point::max())
            changed_.wait(lock);
        else
            changed_.wait_until(lock, next);
        const auto now = Clock::now();
        std::vector<LateReport> due;
        for (auto it = late_.begin(); it != late_.end();) {
            if (it->due <= now) {
                due.push_back(std::move(*it));
                it = late_.erase(it);
            } else {
                ++it;
            }
        }
        std::vector<WaitingWrite> expired;
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if (it->due <= now) {
                expired.push_back(*it);
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        if (due.empty() && expired.empty())
            continue;
        lock.unlock();
        for (const LateReport &l : due) {
            for (const auto &report : l.reports)
                deliver(*l.plug, report);
        }
        // usbhid gives up on an output report the device does not take.
        for (const WaitingWrite &w : expired) {
            umockdev_ioctl_client_complete(w.client, -1, ETIMEDOUT);
            g_object_unref(w.client);
        }
        lock.lock();
        replies_ += due.size();
        changed_.notify_all();
    }
}

void UsbCounterSim::onClientConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *context)
{
    auto &plug = *static_cast<PlugContext *>(context);
    std::lock_guard lock(plug.mutex);
    // A file opened now has an empty ring of its own.
    if (!plug.anyOpenFile()) {
        plug.ring.clear();
        plug.remark();
    }
    std::erase_if(plug.clients, [](const auto &c) { return !PlugContext::isOpen(c.get()); });
    auto *weak = new GWeakRef;
    g_weak_ref_init(weak, client);
    plug.clients.emplace_back(weak, &PlugContext::dropClient);
}

// The handlers run on the testbed's worker thread, which serves every
// emulated node: they must answer at once and never wait.
int UsbCounterSim::onRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *context)
{
    auto &plug = *static_cast<PlugContext *>(context);
    if (plug.gone) {
        umockdev_ioctl_client_complete(client, -1, EIO);   // hidraw after a disconnect
        return TRUE;
    }
    UMockdevIoctlData *buffer = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(plug.mutex);
    if (plug.ring.empty()) {
        plug.remark();
        umockdev_ioctl_client_complete(client, -1, EAGAIN);
        return TRUE;
    }
    std::vector<std::uint8_t> report = std::move(plug.ring.front());
    plug.ring.pop_front();
    // The rest of a report longer than the buffer is lost.
    const int n = std::min(int(report.size()), std::max(0, buffer->data_len));
    umockdev_ioctl_data_update(buffer, 0, report.data(), n);
    plug.remark();
    umockdev_ioctl_client_complete(client, n, 0);
    return TRUE;
}

int UsbCounterSim::onWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, void *context)
{
    auto &plug = *static_cast<PlugContext *>(context);
    UsbCounterSim &sim = *plug.sim;
    if (plug.gone) {
        umockdev_ioctl_client_complete(client, -1, ENODEV);
        return TRUE;
    }
    const UMockdevIoctlData *buffer = umockdev_ioctl_client_get_arg(client);
    const long length = buffer->data_len;
    // hidraw refuses what cannot be a report; the device, a report shorter
    // than its own.
    if (length < 2 || length > MaxReportBytes || std::size_t(length) < sim.outputReportBytes()) {
        umockdev_ioctl_client_complete(client, -1, EINVAL);
        return TRUE;
    }
    std::vector<std::uint8_t> request(buffer->data, buffer->data + length);
    if (request.front() == 0)   // usbhid sends an unnumbered report without its ID
        request.erase(request.begin());
    {
        std::lock_guard lock(sim.mutex_);
        if (sim.writeError_) {
            umockdev_ioctl_client_complete(client, -1, sim.writeError_);
            return TRUE;
        }
        if (!sim.takesOutputReports_) {
            sim.waiting_.push_back({&plug, static_cast<UMockdevIoctlClient *>(g_object_ref(client)), std::move(request),
                                    length, Clock::now() + KernelWriteTimeout});
            sim.changed_.notify_all();
            return TRUE;   // completed later, by our thread or by unplug()
        }
    }
    sim.takeRequest(plug, std::move(request));
    umockdev_ioctl_client_complete(client, length, 0);
    return TRUE;
}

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
