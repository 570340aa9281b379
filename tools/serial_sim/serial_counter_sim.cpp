/*
 * Opens a pseudo-terminal and answers each request byte on its master end from one worker thread.
 * The thread polls the master, and for each request takes a copy of the mode, reading and fixed
 * bytes under the mutex, then writes the reply, paced if asked. Counters and flags shared with the
 * caller are atomics, while the master descriptor, paths and error text have no lock. For that
 * reason the thread is joined before the descriptor is closed and started only after a new one is
 * in place.
 */
#include "serial_counter_sim.h"

#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

namespace serial_sim {

namespace {

constexpr std::uint8_t Request = 'R';

// Accepts the text only if all of it is a number from 0 up to what an int holds: "20" gives 20,
// while "", "20x", "-5" and an overflowing number give nothing.
std::optional<int> parseMilliseconds(std::string_view text)
{
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value < 0)
        return std::nullopt;
    return value;
}

}  // namespace

// The colon decides which names are possible: "delay:20" gives Delay with 20 ms, but "delay"
// without a time and "reply:20" with one are both refused.
std::optional<ReplyMode> ReplyMode::parse(std::string_view text)
{
    const auto colon = text.find(':');
    const std::string_view name = text.substr(0, colon);
    if (colon == std::string_view::npos) {
        if (name == "reply") return ReplyMode{Reply, 0};
        if (name == "silent") return ReplyMode{Silent, 0};
        if (name == "short") return ReplyMode{Short, 0};
        if (name == "garbage") return ReplyMode{Garbage, 0};
        return std::nullopt;
    }
    const auto ms = parseMilliseconds(text.substr(colon + 1));
    if (!ms)
        return std::nullopt;
    if (name == "delay") return ReplyMode{Delay, *ms};
    if (name == "trickle") return ReplyMode{Trickle, *ms};
    return std::nullopt;
}

// Tries the gates from long to short and takes the first whose count fits. For 1000000 Hz gate 250
// would count 250000, so gate 50 is taken with count 50000, sent as 0xC3 and 0x50.
std::optional<measure::MeasurementRecord> recordForFrequency(std::int64_t hertz)
{
    // Longest gate first: it counts the most cycles, so it resolves best.
    for (const std::uint8_t gate : {250, 50, 10, 4, 1}) {
        // Multiplied before dividing, so cycles are not lost early; the remaining fraction is
        // dropped: 1001 Hz at gate 250 counts 250. A frequency of 0 fits at once, with gate 250
        // and count 0.
        const std::int64_t count = hertz * gate / 1000;
        if (hertz >= 0 && count <= 0xFFFF)
            return measure::MeasurementRecord{gate, std::uint8_t(count >> 8), std::uint8_t(count & 0xFF)};
    }
    return std::nullopt;
}

// On failure no thread is started and master_ stays -1, which isValid() reports, with the reason
// in error_.
SerialCounterSim::SerialCounterSim()
{
    if (openTerminal())
        start();
}

// The thread is joined first because it reads and writes master_.
SerialCounterSim::~SerialCounterSim()
{
    stop();
    removeLink();
    if (master_ >= 0)
        ::close(master_);
}

// Sets master_ and slavePath_ only when everything has worked, so a failure leaves both as they
// were.
bool SerialCounterSim::openTerminal()
{
    const int fd = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0 || grantpt(fd) != 0 || unlockpt(fd) != 0) {
        // The text is built before the close, which could change errno.
        error_ = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    // Raw from the start, so nothing is echoed or translated before the
    // read-out sets the line up itself.
    termios tio{};
    if (tcgetattr(fd, &tio) == 0) {
        cfmakeraw(&tio);
        cfsetspeed(&tio, B1200);
        tcsetattr(fd, TCSANOW, &tio);
    }
    std::array<char, 128> name{};
    if (ptsname_r(fd, name.data(), name.size()) != 0) {
        error_ = std::string("cannot name the pseudo-terminal: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    master_ = fd;
    slavePath_ = name.data();
    return true;
}

// The flag has to be cleared before the thread is created, or run() could see the old stop request
// and return at once.
void SerialCounterSim::start()
{
    stopping_ = false;
    hungUp_ = false;
    thread_ = std::thread(&SerialCounterSim::run, this);
}

// May be called repeatedly: after the join the thread is no longer joinable. A pause in progress
// ends early, so the join does not wait out a long delay.
void SerialCounterSim::stop()
{
    stopping_ = true;
    if (thread_.joinable())
        thread_.join();
}

// Removes the link at the old path before the new path replaces it. While the terminal is gone the
// path is only remembered, and comeBack() makes the link.
bool SerialCounterSim::setLinkPath(std::string path)
{
    removeLink();
    linkPath_ = std::move(path);
    return master_ < 0 || makeLink();
}

bool SerialCounterSim::makeLink()
{
    if (linkPath_.empty())
        return true;
    ::unlink(linkPath_.c_str());   // a stale link from an earlier run
    if (::symlink(slavePath_.c_str(), linkPath_.c_str()) != 0) {
        error_ = "cannot make the link " + linkPath_ + ": " + std::strerror(errno);
        return false;
    }
    return true;
}

void SerialCounterSim::removeLink()
{
    if (!linkPath_.empty())
        ::unlink(linkPath_.c_str());
}

// Does nothing if the terminal is already gone. The thread is stopped before the descriptor is
// closed, so it cannot poll or write a number that has been closed or given to another file.
void SerialCounterSim::hangUp(HangUp how)
{
    if (master_ < 0)
        return;
    stop();
    if (how == HangUp::Vhangup) {
        // What the USB-serial driver does on a disconnect. The read-out may
        // hold the port exclusively (TIOCEXCL); the privilege TIOCVHANGUP
        // needs lets this open through that as well.
        const int slave = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (slave < 0 || ::ioctl(slave, TIOCVHANGUP) != 0)
            error_ = std::string("TIOCVHANGUP on ") + slavePath_ + ": " + std::strerror(errno)
                + "; the master's close hangs the terminal up instead";
        if (slave >= 0)
            ::close(slave);
    }
    // The device node goes as well: closing the master removes /dev/pts/N.
    ::close(master_);
    master_ = -1;
    hungUp_ = false;
    removeLink();
}

// Reads the effective capability mask, a hexadecimal number after "CapEff:", and tests bit 21: a
// mask of 0x200000 shifted right by 21 leaves 1. A missing line or unreadable file counts as not
// permitted.
bool SerialCounterSim::vhangupPermitted()
{
    constexpr unsigned CapSysAdmin = 21;   // linux/capability.h
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) >> CapSysAdmin) & 1;
    }
    return false;
}

// The link is made before the thread starts. If it fails, the terminal still answers, but the
// result is false and error_ tells why.
bool SerialCounterSim::comeBack()
{
    if (master_ >= 0)
        return true;
    if (!openTerminal())
        return false;
    const bool linked = makeLink();
    start();
    return linked;
}

// Drops any fixed reply bytes, which would otherwise take precedence over the mode in answer().
void SerialCounterSim::setMode(ReplyMode mode)
{
    std::lock_guard lock(mutex_);
    mode_ = mode;
    replyBytes_.reset();
}

void SerialCounterSim::setReplyBytes(std::vector<std::uint8_t> bytes)
{
    std::lock_guard lock(mutex_);
    replyBytes_ = std::move(bytes);
}

void SerialCounterSim::setReading(measure::MeasurementRecord record)
{
    std::lock_guard lock(mutex_);
    reading_ = record;
}

// The 20 ms poll time-out bounds how long an idle thread takes to notice stop(). A poll error
// other than an interruption ends the thread.
void SerialCounterSim::run()
{
    while (!stopping_) {
        pollfd p{master_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 20);
        if (ready < 0 && errno != EINTR)
            return;
        if (p.revents & POLLHUP) {
            // Nobody holds the slave end: wait for the next open without spinning.
            if (!hungUp_.exchange(true))
                ++hangUps_;
            pause(std::chrono::milliseconds(20));
            continue;
        }
        hungUp_ = false;
        if (!(p.revents & POLLIN))
            continue;
        std::array<std::uint8_t, 64> in{};
        const ssize_t got = ::read(master_, in.data(), in.size());
        // One read may bring several requests; each is answered in turn, and bytes other than the
        // request are skipped.
        for (ssize_t i = 0; i < got && !stopping_; ++i) {
            if (in[i] == Request) {
                ++requests_;
                // The pty delivered it at once; on the line it takes its time.
                if (lineRate_ && !pause(ByteTime))
                    return;
                answer();
            }
        }
    }
}

// The settings are copied under the lock and the lock is released before anything is sent, so a
// setter never waits for a delay or a slow reply; a change applies from the next request.
void SerialCounterSim::answer()
{
    ReplyMode mode;
    measure::MeasurementRecord r;
    std::optional<std::vector<std::uint8_t>> bytes;
    {
        std::lock_guard lock(mutex_);
        mode = mode_;
        r = reading_;
        bytes = replyBytes_;
    }
    // Fixed bytes override the mode. An empty set sends nothing but still counts as a reply.
    if (bytes) {
        send(bytes->data(), bytes->size());
        ++replies_;
        return;
    }
    const std::array<std::uint8_t, 3> reply{r.GateCode, r.CountHigh, r.CountLow};
    switch (mode.kind) {
    case ReplyMode::Silent:
        return;
    case ReplyMode::Reply:
        send(reply.data(), reply.size());
        break;
    case ReplyMode::Delay:
        if (!pause(std::chrono::milliseconds(mode.milliseconds)))
            return;
        send(reply.data(), reply.size());
        break;
    case ReplyMode::Trickle:
        for (std::size_t i = 0; i < reply.size(); ++i) {
            if (i > 0 && !pause(std::chrono::milliseconds(mode.milliseconds)))
                return;
            send(&reply[i], 1);
        }
        break;
    case ReplyMode::Short:
        send(reply.data(), 2);
        return;   // never completed
    case ReplyMode::Garbage: {
        const std::array<std::uint8_t, 5> noisy{reply[0], reply[1], reply[2], 0xFF, 0x00};
        send(noisy.data(), noisy.size());
        break;
    }
    }
    ++replies_;
}

// Sleeps in slices of at most 10 ms, so a stop request is noticed soon even in a delay of many
// seconds.
bool SerialCounterSim::pause(std::chrono::microseconds time)
{
    using namespace std::chrono;
    const auto until = steady_clock::now() + time;
    while (!stopping_ && steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<steady_clock::duration>(until - steady_clock::now(), 10ms));
    return !stopping_;
}

// Paced, it writes one byte at a time after a pause: with the request's own byte time, a
// three-byte reply ends about 33 ms after the request was read. Unpaced, it offers all that is
// left and goes on after a partial write.
void SerialCounterSim::send(const std::uint8_t *bytes, std::size_t count)
{
    while (count > 0) {
        // At the line rate each byte arrives one byte time after the one before.
        if (lineRate_ && !pause(ByteTime))
            return;
        ssize_t n = 0;
        do
            n = ::write(master_, bytes, lineRate_ ? 1 : count);
        while (n < 0 && errno == EINTR);
        if (n < 0)
            return;   // the far side went away mid-reply
        bytes += n;
        count -= std::size_t(n);
        bytesSent_ += int(n);
    }
}

}  // namespace serial_sim
