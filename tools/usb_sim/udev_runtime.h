// udev's part in the emulation. A running udev keeps its state in /run/udev:
// its control socket, whose presence tells programs (and libudev) that udev
// runs, and one database entry per device it has finished setting up, which
// is what libudev's "is initialized" means. umockdev emulates sysfs, /dev
// and udev's events, but not /run/udev. So the emulator gives its process,
// and the programs it starts, a private /run/udev in a mount namespace of
// their own, and plays udev there: the machine's own udev, if any, is
// neither seen nor touched.
#pragma once

#include <string>

namespace usbsim {

// Call at the start of main, while the process has a single thread: enters
// a mount namespace (a user namespace too where the process is not root)
// with an empty /run/udev, and marks udev as running there. False, with
// the reason, when the kernel does not allow it.
bool enterPrivateUdevRuntime(std::string &why);

// Whether the kernel lets this process have a private /run/udev at all:
// false, with the reason, where both a mount namespace and a user namespace
// are refused, as in a container without CAP_SYS_ADMIN. Tried in a child
// process, so this one is left as it was.
bool namespacesAllowed(std::string &why);

// Whether this process has a private /run/udev, made by itself or by the
// process that started it. Nothing below writes anywhere without one.
bool hasPrivateUdevRuntime();

// udev running or not, as programs tell it: its control socket is there.
void setUdevRunning(bool running);
bool isUdevRunning();

// The database entry by which udev marks a character device as set up.
void addUdevDatabaseEntry(unsigned major, unsigned minor);
void removeUdevDatabaseEntry(unsigned major, unsigned minor);

}  // namespace usbsim
