// The tests on emulated USB counters need the emulator's private /run/udev,
// which needs a mount namespace or a user namespace. Where the system refuses
// both, as a container without CAP_SYS_ADMIN does, every case would fail for
// that one reason: the test says so in one line and is skipped instead.
#pragma once

#include "udev_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace testsupport {

constexpr int SkipExitCode = 77;

// Call first thing in main.
inline void skipWhereNamespacesAreRefused(const char *program)
{
    std::string why;
    if (usbsim::namespacesAllowed(why))
        return;
    const char *slash = std::strrchr(program, '/');
    std::printf("SKIP: %s: the emulated USB counters need a private /run/udev, and new namespaces are refused here (%s);"
                " CAP_SYS_ADMIN, or user namespaces allowed, would let it run\n",
                slash ? slash + 1 : program, why.c_str());
    std::exit(SkipExitCode);
}

}  // namespace testsupport
