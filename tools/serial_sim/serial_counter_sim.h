// The counter's side of the serial line, played on a pseudo-terminal: the
// read-out opens the slave end as if it were the counter's port, and every
// "R" it sends is answered from the master end by a thread of this class.
// Fault modes reproduce what a real line does wrong: silence, late or slow
// replies, a broken reply, noise after a reply. It can also go away as a
// pulled-out USB adapter does, and come back at the same link path.
#pragma once

#include "measurement.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace serial_sim {

struct ReplyMode {
    enum Kind { Reply, Silent, Delay, Trickle, Short, Garbage };
    Kind kind = Reply;
    int milliseconds = 0;   // Delay: before the reply; Trickle: between its bytes

    // "reply", "silent", "delay:MS", "trickle:MS", "short", "garbage".
    static std::optional<ReplyMode> parse(std::string_view text);
};

// The gate and count a counter would report for a signal of this frequency:
// the longest gate whose count still fits in 16 bits. None above 65,535,000 Hz.
std::optional<measure::MeasurementRecord> recordForFrequency(std::int64_t hertz);

// How the terminal goes away. Either way the read-out's open file is hung up
// as a USB-serial adapter's is when it is pulled out (the driver calls
// tty_vhangup): reads give end of file, writes EIO, poll() POLLHUP for ever.
enum class HangUp {
    Vhangup,       // TIOCVHANGUP on the slave (needs CAP_SYS_ADMIN), then the master closed
    CloseMaster,   // the master closed: the kernel hangs the slave up itself
};

class SerialCounterSim {
public:
    using HangUp = serial_sim::HangUp;

    // One byte's time on the line at 1200 baud, 8N1: ten bits.
    static constexpr std::chrono::microseconds ByteTime{8333};

    // Opens the pseudo-terminal (raw) and starts answering.
    SerialCounterSim();
    ~SerialCounterSim();
    SerialCounterSim(const SerialCounterSim &) = delete;
    SerialCounterSim &operator=(const SerialCounterSim &) = delete;

    // True while the terminal is there: from construction (unless it failed)
    // until hangUp(), and again after comeBack().
    bool isValid() const { return master_ >= 0; }
    // What last went wrong: the terminal could not be made, the link not
    // made, TIOCVHANGUP refused.
    const std::string &errorString() const { return error_; }
    // The path the read-out opens, e.g. /dev/pts/7. A new one after comeBack().
    const std::string &slavePath() const { return slavePath_; }

    // A symlink at this path to the terminal, as udev makes /dev/serial/by-id
    // names: made now (a file already there is replaced), removed by hangUp()
    // and the destructor, and pointed at the new terminal by comeBack(). An
    // empty path removes the link. False when it cannot be made.
    bool setLinkPath(std::string path);

    // Off by default, when a pty delivers every byte at once. On, each byte
    // of the request and of the reply takes ByteTime, as on the real line.
    void setLineRate(bool paced) { lineRate_ = paced; }

    // Goes away as a pulled-out adapter does: the read-out's side is hung up,
    // the terminal is gone and so is the link. Requests in progress are dropped.
    // Without the privilege TIOCVHANGUP needs, Vhangup closes the master only
    // and says so in errorString().
    void hangUp(HangUp how = HangUp::Vhangup);
    // Whether this process has that privilege (CAP_SYS_ADMIN).
    static bool vhangupPermitted();
    // Plugged back in: a new terminal, answering as before, with the link
    // pointed at it. While the read-out still holds the old one open, the
    // kernel gives the new one another number, as it does a ttyUSB. True
    // when it is there (also when it never went).
    bool comeBack();

    void setMode(ReplyMode mode);
    void setReading(measure::MeasurementRecord record);
    // Answers every request with exactly these bytes, in one write, whatever
    // the mode: any length, any values, nothing at all. For feeding the
    // read-out arbitrary input; setMode() goes back to the reading.
    void setReplyBytes(std::vector<std::uint8_t> bytes);

    int requests() const { return requests_; }   // "R" bytes received
    int replies() const { return replies_; }     // replies whose last byte went out
    int bytesSent() const { return bytesSent_; }
    // True while nobody holds the slave end open after somebody had: the
    // read-out closed the port. A pty that was never opened is not hung up.
    bool hungUp() const { return hungUp_; }
    int hangUps() const { return hangUps_; }     // times the read-out closed it

    // Stops answering; the terminal stays until hangUp() or destruction.
    void stop();

private:
    bool openTerminal();
    void start();
    bool makeLink();
    void removeLink();
    void run();
    void answer();
    bool pause(std::chrono::microseconds time);   // false when stopping
    void send(const std::uint8_t *bytes, std::size_t count);

    int master_ = -1;
    std::string slavePath_;
    std::string linkPath_;
    std::string error_;

    mutable std::mutex mutex_;
    ReplyMode mode_;
    measure::MeasurementRecord reading_{250, 0x30, 0x39};
    std::optional<std::vector<std::uint8_t>> replyBytes_;

    std::atomic<int> requests_{0};
    std::atomic<int> replies_{0};
    std::atomic<int> bytesSent_{0};
    std::atomic<bool> hungUp_{false};
    std::atomic<int> hangUps_{0};
    std::atomic<bool> lineRate_{false};
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace serial_sim
