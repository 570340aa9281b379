// The USB link to the counter, apart from any window: it holds the counter
// that it checked out of the HID layer, follows it through hot-plug, and
// carries out one poll, request report out and reply report in. The window
// and the command-line reader both drive it.
#pragma once

#include "hid_controller.h"
#include "measurement.h"

#include <QByteArray>
#include <QDeadlineTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <utility>

namespace usb {

inline constexpr quint16 CounterVendorId = 0x04D8;
inline constexpr quint16 CounterProductId = 0xA001;

// 04D8:A001; the version number is not looked at.
bool isCounter(const hid::HidDevice &device);

// What the counter is asked with: report ID 0 and the request bytes,
// padded with zeros to the device's output report length.
QByteArray requestReport(int outputReportByteLength);

// The measurement in a reply report as the poll reads it, report-ID byte
// first: bytes 3, 4 and 5. None when the report is too short to hold them.
std::optional<measure::MeasurementRecord> recordFromReport(std::span<const std::uint8_t> report);

// The report ID the reply comes with: 0 when the device does not number its
// input reports; otherwise the first input report the descriptor declares
// with the reply's 8 data bytes, or failing that its first input report.
// Input reports with other IDs are not the reply.
quint8 replyReportId(const hid::HidCapabilities &capabilities);

class CounterLink {
public:
    // The counter answers within a few milliseconds; a poll must not hang on
    // one that never does. Request and reply share this bound.
    static constexpr std::chrono::milliseconds ReplyBound{600};

    explicit CounterLink(hid::HidController &controller);
    CounterLink(const CounterLink &) = delete;
    CounterLink &operator=(const CounterLink &) = delete;

    // Only counters this accepts are checked out, from the next device
    // change on: one counter of several, by its port or serial number.
    // Default: any counter.
    void setAccepted(std::function<bool(const hid::HidDevice &)> accepted) { accepted_ = std::move(accepted); }

    hid::HidDevice *device() const { return device_; }   // the counter held, or none
    bool isHeld() const { return device_ != nullptr; }

    // After the HID layer's device-change notification: a held counter that
    // was pulled out is given back, then, if none is held, the first counter
    // in the layer's list is checked out. Returns whether one is held.
    bool followDeviceChange();

    // One poll in two steps, as the window's handlers make it: the request
    // (stale reports dropped first, so a late answer cannot pass for this
    // one's), then the reply within what is left of the bound. The bound
    // holds even for a counter that does not take the request: the write
    // is given up on, and until the kernel lets go of it every poll fails
    // at once. A request that did not go out has no reply to wait for.
    void sendRequest();
    std::optional<measure::MeasurementRecord> receiveReply();
    std::optional<measure::MeasurementRecord> poll();

    // Polls on a fixed rate, for a caller that knows its next moments: the
    // device's writer thread sends each request RequestLead before the
    // moment, so that the reply is waiting when the caller comes and neither
    // the caller nor the thread wakes for the other. A poll then only takes
    // the reply; the first poll, and any on a counter held since, is a
    // whole one. The request goes out at most that much earlier than it
    // would; the cadence ends with the counter held, or with stopCadence().
    static constexpr std::chrono::milliseconds RequestLead{50};
    void keepCadence(std::chrono::steady_clock::time_point nextPoll, std::chrono::milliseconds interval);
    void stopCadence();
    std::optional<measure::MeasurementRecord> pollOnCadence();

private:
    hid::HidController &controller_;
    std::function<bool(const hid::HidDevice &)> accepted_;
    hid::HidDevice *device_ = nullptr;
    QDeadlineTimer deadline_;
    bool requestSent_ = false;
    // The held counter's cadence, when its writer keeps one (the node's
    // closing ends it, a counter held since has none).
    std::chrono::steady_clock::time_point cadenceFirst_{};
    std::chrono::milliseconds cadenceInterval_{};
    bool unknownLengthReported_ = false;   // for the counter held now
};

}  // namespace usb
