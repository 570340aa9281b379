#include "udev_runtime.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace usbsim {

namespace {

constexpr char RunDir[] = "/run";
constexpr char RunUdev[] = "/run/udev";
constexpr char Control[] = "/run/udev/control";
constexpr char Database[] = "/run/udev/data";
// Set once the namespace exists, for the programs started inside it.
constexpr char Marker[] = "TARAVOX_PRIVATE_UDEV_RUNTIME";
int privateRuntime = -1;   // not looked at yet

std::string failed(const char *what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool writeFile(const char *path, const std::string &text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return ok;
}

// Where a user namespace maps the caller to itself: the same files stay
// its own and others' stay out of reach, as outside.
bool enterUserNamespace(std::string &why)
{
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
        why = failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        return false;
    }
    if (!writeFile("/proc/self/setgroups", "deny") || !writeFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1")
        || !writeFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        why = failed("writing the user namespace's id maps");
        return false;
    }
    return true;
}

// /run/udev is to be a mount point, and a machine without udev has none. An
// overlay over /run makes one while the rest of /run stays as it is; in a
// user namespace, where /run is not ours to write, a fresh /run stands in.
bool makeMountPoint(bool asRoot, std::string &why)
{
    if (::access(RunUdev, F_OK) == 0)
        return true;
    if (asRoot) {
        const int fs = ::fsopen("tmpfs", FSOPEN_CLOEXEC);
        if (fs >= 0 && ::fsconfig(fs, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0) {
            const int layer = ::fsmount(fs, FSMOUNT_CLOEXEC, 0);
            ::close(fs);
            if (layer >= 0) {
                ::mkdirat(layer, "upper", 0755);
                ::mkdirat(layer, "work", 0755);
                const std::string base = "/proc/self/fd/" + std::to_string(layer);
                const std::string options = "lowerdir=/run,upperdir=" + base + "/upper,workdir=" + base + "/work";
                const bool mounted = ::mount("overlay", RunDir, "overlay", 0, options.c_str()) == 0;
                ::close(layer);
                if (mounted && ::mkdir(RunUdev, 0755) == 0)
                    return true;
            }
        } else if (fs >= 0) {
            ::close(fs);
        }
    }
    if (::mount("tmpfs", RunDir, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0) {
        why = failed("mounting a tmpfs on /run");
        return false;
    }
    if (::mkdir(RunUdev, 0755) != 0) {
        why = failed("mkdir /run/udev");
        return false;
    }
    return true;
}

bool makePrivate(const char *mountRoot)
{
    return ::mount(nullptr, mountRoot, nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// In a chroot whose /run is a plain directory, the mount that holds it has
// its root outside the chroot, where no path from inside leads. A working
// directory outside the process's root is not held back by it: from there
// ".." climbs on to the namespace's root, where the mounts can be made
// private, and the process then returns to its own root and working
// directory. It is the new namespace's root that is climbed to; the host's
// mounts stay as they are.
bool makePrivateFromNamespaceRoot(std::string &why)
{
    const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    const int cwd = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (root < 0 || cwd < 0 || ::fchdir(root) != 0) {
        why = failed("opening the root");
        return false;
    }
    bool madePrivate = false;
    if (::chroot(RunDir) == 0) {   // the working directory, the old root, is now outside it
        struct stat here {}, up {};
        for (int i = 0; i < 256 && ::stat(".", &here) == 0 && ::stat("..", &up) == 0
                        && (here.st_dev != up.st_dev || here.st_ino != up.st_ino);
             ++i) {
            if (::chdir("..") != 0)
                break;
        }
        madePrivate = ::chroot(".") == 0 && makePrivate("/");
    }
    if (!madePrivate)
        why = failed("making the mounts above the chroot private");
    // A process left in another root would be worse than no private /run/udev.
    if (::fchdir(root) != 0 || ::chroot(".") != 0 || ::fchdir(cwd) != 0) {
        std::perror("usbsim: going back to the root");
        std::abort();
    }
    ::close(root);
    ::close(cwd);
    return madePrivate;
}

// Nothing mounted here may show outside: a copied mount that is shared
// passes every mount made on it to its peers, the host's among them. All
// that is mounted goes on or below /run, so the mount that holds /run is the
// one to cut off: /run itself where it is a mount, as on most systems and in
// a chroot with /run mounted, else the root, which in a chroot is no mount.
bool keepMountsInside(std::string &why)
{
    if (makePrivate(RunDir) || makePrivate("/"))
        return true;
    if (errno != EINVAL) {
        why = failed("making the mounts private");
        return false;
    }
    return makePrivateFromNamespaceRoot(why);
}

}  // namespace

bool enterPrivateUdevRuntime(std::string &why)
{
    if (hasPrivateUdevRuntime())
        return true;
    bool asRoot = true;
    if (::unshare(CLONE_NEWNS) != 0) {
        if (errno != EPERM) {
            why = failed("unshare(CLONE_NEWNS)");
            return false;
        }
        asRoot = false;
        if (!enterUserNamespace(why))
            return false;
    }
    if (!keepMountsInside(why))
        return false;
    if (!makeMountPoint(asRoot, why))
        return false;
    if (::mount("tmpfs", RunUdev, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0) {
        why = failed("mounting a tmpfs on /run/udev");
        return false;
    }
    if (::mkdir(Database, 0755) != 0) {
        why = failed("mkdir /run/udev/data");
        return false;
    }
    ::setenv(Marker, "1", 1);
    privateRuntime = 1;
    setUdevRunning(true);
    return true;
}

namespace {

bool refused(int error)
{
    return error == EPERM || error == ENOSPC || error == EUSERS;
}

}  // namespace

bool namespacesAllowed(std::string &why)
{
    if (hasPrivateUdevRuntime())
        return true;
    int reason[2];
    if (::pipe2(reason, O_CLOEXEC) != 0)
        return true;   // the real attempt will say what is wrong
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(reason[0]);
        if (::unshare(CLONE_NEWNS) == 0 || !refused(errno))
            ::_exit(0);
        std::string text = failed("unshare(CLONE_NEWNS)");
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) == 0 || !refused(errno))
            ::_exit(0);
        text += "; " + failed("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        const bool written = ::write(reason[1], text.data(), text.size()) == ssize_t(text.size());
        ::_exit(written ? 1 : 2);
    }
    ::close(reason[1]);
    char buffer[512];
    const ssize_t n = child > 0 ? ::read(reason[0], buffer, sizeof buffer) : -1;
    ::close(reason[0]);
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) == 0)
        return true;
    why = n > 0 ? std::string(buffer, size_t(n)) : "new namespaces refused";
    return false;
}

bool hasPrivateUdevRuntime()
{
    if (privateRuntime < 0) {
        privateRuntime = 0;
        // The marker alone could have leaked out of the namespace; the
        // mount is what counts.
        std::ifstream mounts("/proc/self/mountinfo");
        std::string line;
        while (std::getenv(Marker) && std::getline(mounts, line)) {
            std::istringstream fields(line);
            std::string id, parent, device, root, mountPoint;
            if (fields >> id >> parent >> device >> root >> mountPoint && mountPoint == RunUdev)
                privateRuntime = 1;
        }
    }
    return privateRuntime == 1;
}

void setUdevRunning(bool running)
{
    if (!hasPrivateUdevRuntime() || running == isUdevRunning())
        return;
    if (!running) {
        ::unlink(Control);
        return;
    }
    // A socket, as udevd's is; nobody needs to listen on it.
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, Control, sizeof address.sun_path - 1);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        std::fprintf(stderr, "usbsim: cannot make %s: %s\n", Control, std::strerror(errno));
    if (s >= 0)
        ::close(s);
}

bool isUdevRunning()
{
    return ::access(Control, F_OK) == 0;
}

namespace {

std::string databaseEntry(unsigned major, unsigned minor)
{
    return std::string(Database) + "/c" + std::to_string(major) + ":" + std::to_string(minor);
}

}  // namespace

void addUdevDatabaseEntry(unsigned major, unsigned minor)
{
    if (!hasPrivateUdevRuntime())
        return;
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
    std::ofstream entry(databaseEntry(major, minor), std::ios::trunc);
    entry << "I:" << now.count() << "\n";   // when udev finished with it
}

void removeUdevDatabaseEntry(unsigned major, unsigned minor)
{
    if (hasPrivateUdevRuntime())
        ::unlink(databaseEntry(major, minor).c_str());
}

}  // namespace usbsim
