// The resident set of this process, for leak checks over long runs.
#pragma once

#include <fstream>
#include <string>

namespace hardening {

// VmRSS from /proc/self/status, in KiB; -1 if it cannot be read.
inline long residentKiB()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = -1;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return -1;
}

// Resident memory once a long run is past its warm-up and again at its end:
// what it grows by in between is what a leak would show. The first rounds
// fill caches and paint for the first time, which would look like one.
class ResidentGrowth {
public:
    explicit ResidentGrowth(int warmUpRounds) : warmUpRounds_(warmUpRounds) {}

    // After each round, counted from 0; the first sample ends the warm-up.
    void roundDone(int round)
    {
        if (round + 1 == warmUpRounds_)
            warmKiB_ = residentKiB();
    }
    void runDone() { endKiB_ = residentKiB(); }

    long warmKiB() const { return warmKiB_; }
    long endKiB() const { return endKiB_; }
    long grownKiB() const { return endKiB_ - warmKiB_; }

private:
    int warmUpRounds_;
    long warmKiB_ = 0;
    long endKiB_ = 0;
};

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows
// in its builds whether or not anything leaks; there LeakSanitizer checks for
// leaks at exit instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ResidentMemoryTellsLeaks = false;
#else
inline constexpr bool ResidentMemoryTellsLeaks = true;
#endif

}  // namespace hardening
