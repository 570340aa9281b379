// The counter's side of the serial line, played on a pseudo-terminal: the
// read-out opens the slave end as if it were the counter's port, and every
// "R" it sends is answered from the master end by a thread of this class.
// Fault modes reproduce what a real line does wrong: silence, late or slow
// replies, a broken reply, noise after a reply.
#pragma once

#include "measurement.h"

#include <atomic>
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

class SerialCounterSim {
public:
    // Opens the pseudo-terminal (raw) and starts answering.
    SerialCounterSim();
    ~SerialCounterSim();
    SerialCounterSim(const SerialCounterSim &) = delete;
    SerialCounterSim &operator=(const SerialCounterSim &) = delete;

    bool isValid() const { return master_ >= 0; }
    const std::string &errorString() const { return error_; }
    // The path the read-out opens, e.g. /dev/pts/7.
    const std::string &slavePath() const { return slavePath_; }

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

    void stop();

private:
    void run();
    void answer();
    bool pause(int milliseconds);   // false when stopping
    void send(const std::uint8_t *bytes, std::size_t count);

    int master_ = -1;
    std::string slavePath_;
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
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

}  // namespace serial_sim
