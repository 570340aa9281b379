// taravox_gadget_counter: plays the USB counter on the device side of a
// Linux HID gadget (/dev/hidgN), so the read-out can be run on the kernel's
// own usbhid and hidraw drivers, with a dummy_hcd host on the same machine.
//
//   taravox_gadget_counter [--gate G] [--count C] [DEVICE]
//
// Each output report the host sends is printed on stdout as one line of hex
// bytes, as the device received it, and answered with one input report that
// carries the reading where the counter puts it. The gadget going away (its
// UDC unbound) is waited out: the device is opened again until it answers.
// Ends on SIGINT or SIGTERM.
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace {

constexpr std::size_t ReportBytes = 8;
volatile std::sig_atomic_t stopping = 0;

void stop(int) { stopping = 1; }

unsigned argument(const char *text, unsigned max, const char *what)
{
    char *end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 0);
    if (!*text || *end || value > max) {
        std::fprintf(stderr, "taravox_gadget_counter: %s must be 0 to %u\n", what, max);
        std::exit(2);
    }
    return unsigned(value);
}

void printRequest(const std::uint8_t *bytes, ssize_t n)
{
    std::string line;
    for (ssize_t i = 0; i < n; ++i) {
        char hex[4];
        std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", bytes[i]);
        line += hex;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Answers requests until the gadget goes away (or a signal). False when the
// device went away, so the caller opens it again.
bool serve(int fd, const std::array<std::uint8_t, ReportBytes> &reply)
{
    while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)))
            return false;
        if (ready == 0)
            continue;
        std::uint8_t request[64];
        const ssize_t n = ::read(fd, request, sizeof request);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        printRequest(request, n);
        if (::write(fd, reply.data(), reply.size()) != ssize_t(reply.size()) && errno != EINTR)
            return false;
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[])
{
    unsigned gate = 250, count = 12345;
    const char *device = "/dev/hidg0";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--gate" && i + 1 < argc)
            gate = argument(argv[++i], 255, "--gate");
        else if (a == "--count" && i + 1 < argc)
            count = argument(argv[++i], 0xFFFF, "--count");
        else if (a[0] != '-')
            device = argv[i];
        else {
            std::fprintf(stderr, "usage: taravox_gadget_counter [--gate G] [--count C] [DEVICE]\n");
            return 2;
        }
    }
    // Bytes 2, 3 and 4 of the input report: gate, count high, count low.
    const std::array<std::uint8_t, ReportBytes> reply{0, 0, std::uint8_t(gate), std::uint8_t(count >> 8),
                                                     std::uint8_t(count), 0, 0, 0};

    struct sigaction action{};
    action.sa_handler = stop;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);

    while (!stopping) {
        const int fd = ::open(device, O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            ::usleep(100'000);   // unbound, or not made yet
            continue;
        }
        const bool stopped = serve(fd, reply);
        ::close(fd);
        if (!stopped)
            ::usleep(100'000);
    }
    return 0;
}
