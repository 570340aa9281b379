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

// AddressSanitizer keeps freed memory in quarantine, so resident memory grows
// in its builds whether or not anything leaks; there LeakSanitizer checks for
// leaks at exit instead.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool ResidentMemoryTellsLeaks = false;
#else
inline constexpr bool ResidentMemoryTellsLeaks = true;
#endif

}  // namespace hardening
