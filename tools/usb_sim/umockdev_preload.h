// Makes the calling program run with libumockdev-preload: without it a
// testbed cannot be built and libudev sees the real /sys. The program
// re-executes itself once with the preload set, the way umockdev-wrapper
// would start it. It also gets a private /run/udev, where the emulator
// plays udev's part (udev_runtime.h).
#pragma once

#include "udev_runtime.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include <unistd.h>

namespace usbsim {

// A sanitizer runtime refuses to start unless it comes first in the list of
// preloaded libraries; find the one this process runs with, if any.
inline std::string loadedSanitizerRuntime()
{
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        const auto slash = line.find('/');
        if (slash == std::string::npos)
            continue;
        const std::string path = line.substr(slash);
        const std::string base = path.substr(path.rfind('/') + 1);
        if (base.rfind("libasan.so", 0) == 0 || base.rfind("libtsan.so", 0) == 0)
            return path;
    }
    return {};
}

// Call first thing in main: the namespace needs a process of one thread.
inline void ensureUmockdevPreload(char **argv)
{
    // Taken before the new mount namespace: in a chroot, the paths the
    // kernel gives from inside it lead to the files only from outside.
    const std::string sanitizer = loadedSanitizerRuntime();
    char self[4096];
    const ssize_t selfLength = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string why;
    const bool privateRuntime = enterPrivateUdevRuntime(why);
    const char *preload = std::getenv("LD_PRELOAD");
    if (preload && std::strstr(preload, "libumockdev-preload")) {
        // Said by the process that goes on, not once more by the one it replaced.
        if (!privateRuntime)
            std::fprintf(stderr,
                         "%s: no private /run/udev (%s): emulated devices are not set up as udev would set them up\n",
                         argv[0], why.c_str());
        return;
    }
    if (std::getenv("TARAVOX_UMOCKDEV_REEXEC")) {   // the preload did not take; do not loop
        std::fprintf(stderr, "%s: libumockdev-preload could not be preloaded\n", argv[0]);
        std::exit(1);
    }
    std::string list = "libumockdev-preload.so.0";
    if (preload && *preload)
        list += std::string(":") + preload;
    if (!sanitizer.empty())
        list = sanitizer + ":" + list;
    setenv("LD_PRELOAD", list.c_str(), 1);
    setenv("TARAVOX_UMOCKDEV_REEXEC", "1", 1);
    // By its real path, so that the process keeps its name in ps and top.
    if (selfLength > 0) {
        self[selfLength] = '\0';
        execv(self, argv);
    }
    execv("/proc/self/exe", argv);
    std::perror("execv /proc/self/exe");
    std::exit(1);
}

}  // namespace usbsim
