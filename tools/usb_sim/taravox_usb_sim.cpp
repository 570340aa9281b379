// Runs a program with emulated USB counters attached, for trying the USB
// read-out without hardware and for its end-to-end test.
#include "udev_runtime.h"
#include "umockdev_preload.h"
#include "usb_counter_sim.h"

#include <umockdev.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// The defaults given for --gate, --count and --devices repeat the initial values in main, and the
// limits are checked there, so a change to one needs the other.
const char Usage[] = R"(Usage: taravox_usb_sim [options] -- program [arguments...]

Runs the program with emulated USB counters attached (hidraw devices on a
umockdev testbed) and plays a plug/unplug timeline on them.

Counter:
  --devices N          number of counters, /dev/hidraw0 onwards (default 1)
  --vendor ID          USB vendor ID, hex (default 04d8)
  --product ID         USB product ID, hex (default a001)
  --report-id N        number the input and output reports with this ID
                       (default 0: unnumbered, as the real counter)
  --feature-report-id N
                       declare a feature report with this ID as well; it
                       numbers the feature reports only
  --other-report-id N  with --report-id: declare a second input report with
                       this ID and send one before each reply
  --no-sysfs-descriptor
                       leave report_descriptor out of sysfs; the node's
                       HIDIOCGRDESC still gives it
  --stalled-output     the counter takes no output report: each write waits
                       5 s, as the kernel's does, then fails with ETIMEDOUT
  --gate MS            gate time in the replies (default 250)
  --count N            count in the replies (default 12345)
  --count-step N       counter K (from 0) counts K*N more, so that two
                       readers' rows tell which counter each read
  --reply WHEN         now (default), late:MS, or never

System:
  --no-udev            no udev running: no /run/udev/control and no device
                       set up by udev (the program still gets the testbed's
                       events, if it listens)

Timeline, in milliseconds after the program starts:
  --start-unplugged    start with no counter plugged in
  --plug-after MS      plug the counters in
  --unplug-after MS    pull the counters out
  --replug-after MS    plug them in again
  --timeline-on K      play the timeline on counter K alone (1 for the
                       first, at USB port 1-1), the others staying plugged in

  -h, --help           show this text

The program runs under libumockdev-preload, so it sees only the emulated
devices, and with a /run/udev of its own, where the emulator plays udev. Its exit status is passed on (128+N if it died of signal N);
SIGINT, SIGTERM and SIGHUP are passed to it. The testbed lives in
$TMPDIR (default /tmp) and is removed when the program has ended.

Example:
  taravox_usb_sim --gate 250 --count 12345 --unplug-after 3000 --replug-after 5000 -- taravox_usb
)";

// Shared with the signal handler, hence the type; 0 means there is no child to signal.
volatile sig_atomic_t childPid = 0;

// Runs as a signal handler, so it does no more than call kill(), which is allowed there. The test
// matters because kill() with 0 would signal the emulator's whole process group.
void forwardSignal(int sig)
{
    if (childPid > 0)
        ::kill(pid_t(childPid), sig);
}

// Exits with status 2. Code after a call can rely on the check having passed.
[[noreturn]] void usageError(const std::string &why)
{
    std::fprintf(stderr, "taravox_usb_sim: %s\nTry 'taravox_usb_sim --help'.\n", why.c_str());
    std::exit(2);
}

// Takes the whole text as a number that is not negative. Base 0 lets the user write 16 as 0x10 or
// 020; base 16 reads "a001" without a prefix.
long number(const std::string &option, const char *text, int base)
{
    char *end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so an old error would be
    // taken for this one.
    errno = 0;
    const long v = std::strtol(text, &end, base);
    if (errno || !*text || *end || v < 0)
        usageError("bad value '" + std::string(text) + "' for " + option);
    return v;
}

// Goes to stderr, which keeps the emulator's messages out of the program's stdout.
void say(const char *what, long long ms)
{
    std::fprintf(stderr, "taravox_usb_sim: %s at %lld ms\n", what, ms);
}

}  // namespace

// Parses the options, builds the testbed and its counters, then forks: the child becomes the
// program, while the parent plays the timeline and waits for it to end. Counters and testbed are
// taken down only after that, and the program's result becomes the exit status.
int main(int argc, char **argv)
{
    // Help is looked for before anything is set up. The search stops at "--", so a --help meant
    // for the program is passed on to it.
    for (int i = 1; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (!std::strcmp(argv[i], "--help") || !std::strcmp(argv[i], "-h")) {
            std::fputs(Usage, stdout);
            return 0;
        }
    }
    // Building the testbed needs the preload here too, not only in the program.
    usbsim::ensureUmockdevPreload(argv);

    int devices = 1;
    // -1 marks a step that was not asked for; 0 is a real time, due as soon as the timeline
    // starts.
    long plugAfter = -1, unplugAfter = -1, replugAfter = -1;
    bool startUnplugged = false;
    bool stalledOutput = false;
    // Holds what all counters have in common; each gets a copy with its own index and serial
    // below.
    usbsim::UsbCounterSim::Options base;
    usbsim::UsbCounterSim::Reply reply = usbsim::UsbCounterSim::Reply::AtOnce;
    int lateMs = 0;
    long gate = 250, count = 12345, countStep = 0;
    long timelineOn = 0;   // 0: every counter
    // Declared outside the loop because it is still needed afterwards, as the index of the
    // program's name.
    int i = 1;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Moves i on to the argument it returns, so it may be called only once per option. The
        // next argument is taken as it stands, even if it looks like an option.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc)
                usageError("missing value for " + a);
            return argv[++i];
        };
        // Steps past the separator, leaving i at the program; what follows belongs to the program
        // and is not examined.
        if (a == "--") {
            ++i;
            break;
        } else if (a == "--devices") {
            devices = int(number(a, value(), 10));
        } else if (a == "--vendor") {
            base.vendor = std::uint16_t(number(a, value(), 16));
        } else if (a == "--product") {
            base.product = std::uint16_t(number(a, value(), 16));
        } else if (a == "--report-id") {
            base.reportId = std::uint8_t(number(a, value(), 0));
        } else if (a == "--feature-report-id") {
            base.featureReportId = std::uint8_t(number(a, value(), 0));
        } else if (a == "--other-report-id") {
            base.otherInputReportId = std::uint8_t(number(a, value(), 0));
        } else if (a == "--no-sysfs-descriptor") {
            base.descriptorInSysfs = false;
        } else if (a == "--stalled-output") {
            stalledOutput = true;
        } else if (a == "--no-udev") {
            // Takes effect here during parsing, so it is in force before the testbed and the
            // counters are made.
            usbsim::setUdevRunning(false);
        } else if (a == "--gate") {
            gate = number(a, value(), 0);
        } else if (a == "--count") {
            count = number(a, value(), 0);
        } else if (a == "--count-step") {
            countStep = number(a, value(), 0);
        } else if (a == "--timeline-on") {
            timelineOn = number(a, value(), 10);
        } else if (a == "--reply") {
            const std::string w = value();
            if (w == "now")
                reply = usbsim::UsbCounterSim::Reply::AtOnce;
            else if (w == "never")
                reply = usbsim::UsbCounterSim::Reply::Never;
            else if (w.rfind("late:", 0) == 0) {
                reply = usbsim::UsbCounterSim::Reply::Late;
                // Skips the five characters of "late:", so "late:500" gives 500; "late:" alone is
                // refused as an empty number.
                lateMs = int(number(a, w.c_str() + 5, 10));
            } else
                usageError("bad value '" + w + "' for --reply");
        } else if (a == "--start-unplugged") {
            startUnplugged = true;
        } else if (a == "--plug-after") {
            plugAfter = number(a, value(), 10);
        } else if (a == "--unplug-after") {
            unplugAfter = number(a, value(), 10);
        } else if (a == "--replug-after") {
            replugAfter = number(a, value(), 10);
        } else {
            // A program name without "--" before it ends up here too, so the separator is
            // required.
            usageError("unknown option " + a);
        }
    }
    // True both when "--" is missing and when nothing follows it.
    if (i >= argc)
        usageError("no program given");
    // The last counter has the highest count, so checking that one covers them all: 12345 with
    // step 1000 and three devices gives 12345, 13345 and 14345. The replies carry the count in 16
    // bits and the gate in 8.
    if (devices < 1 || devices > 16 || gate > 255 || count + countStep * (devices - 1) > 65535)
        usageError("--devices takes 1 to 16, --gate 0 to 255, --count (with its steps) 0 to 65535");
    if (timelineOn > devices)
        usageError("--timeline-on names a counter past --devices");
    // 0 stands for "no ID", and HID does not mix numbered and unnumbered reports in one
    // descriptor. Equal IDs would leave the two input reports impossible to tell apart.
    if (base.otherInputReportId && (!base.reportId || base.otherInputReportId == base.reportId))
        usageError("--other-report-id needs --report-id, and another ID");

    UMockdevTestbed *testbed = umockdev_testbed_new();   // also sets $UMOCKDEV_DIR for the program
    std::vector<std::unique_ptr<usbsim::UsbCounterSim>> counters;
    // Counters are ready, and plugged in where wanted, before the fork, so the program finds them
    // from its first moment.
    for (int d = 0; d < devices; ++d) {
        usbsim::UsbCounterSim::Options o = base;
        o.index = d;
        // Gives each counter a serial of its own: TX1001, TX1002 and so on.
        o.serial = "TX" + std::to_string(1001 + d);
        counters.push_back(std::make_unique<usbsim::UsbCounterSim>(testbed, o));
        counters.back()->setReply(reply, lateMs);
        counters.back()->setReading(std::uint8_t(gate), std::uint16_t(count + countStep * d));
        counters.back()->setTakesOutputReports(!stalledOutput);
        // --timeline-on counts from 1 and d from 0, hence the + 1; 0 selects every counter. One
        // that is not on the timeline is plugged in even with --start-unplugged, since no later
        // step would do it.
        const bool onTimeline = timelineOn == 0 || timelineOn == d + 1;
        if (!startUnplugged || !onTimeline)
            counters.back()->plug();
    }

    // With no flags set, a signal can interrupt a system call in the parent; the wait loop
    // therefore treats EINTR as no news.
    struct sigaction sa {};
    sa.sa_handler = forwardSignal;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        sigaction(sig, &sa, nullptr);

    // Taken just before the fork, so the timeline's zero is the program's start, not that of the
    // testbed.
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid < 0) {
        std::perror("taravox_usb_sim: fork");
        return 127;
    }
    // The child puts the default actions back: until execvp succeeds it would still run
    // forwardSignal, where its own childPid is 0, and a signal in that time would be lost.
    if (pid == 0) {
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        signal(SIGHUP, SIG_DFL);
        execvp(argv[i], argv + i);
        std::fprintf(stderr, "taravox_usb_sim: cannot run %s: %s\n", argv[i], std::strerror(errno));
        // Reached only if execvp failed. _exit leaves out the exit handlers and stdio buffers
        // inherited from the parent, and 127 is the shell's status for a command not found.
        _exit(127);
    }
    childPid = pid;

    struct Step {
        long at;
        bool plug;
    };
    std::vector<Step> steps;
    // The steps keep this order and are not sorted by time. Each waits for the one before:
    // plugging in at 5000 and pulling out at 3000 would do both at 5000, one after the other.
    for (const Step s : {Step{plugAfter, true}, Step{unplugAfter, false}, Step{replugAfter, true}})
        if (s.at >= 0)
            steps.push_back(s);
    std::size_t next = 0;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the program still runs, so the same loop can wait for it and
        // play the timeline.
        const pid_t w = waitpid(pid, &status, WNOHANG);
        if (w == pid || (w < 0 && errno != EINTR))
            break;
        const long long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // A loop, not a single test, so that steps falling due within one pass are all played, in
        // order.
        while (next < steps.size() && ms >= steps[next].at) {
            for (std::size_t k = 0; k < counters.size(); ++k)
                if (timelineOn == 0 || std::size_t(timelineOn) == k + 1)
                    steps[next].plug ? counters[k]->plug() : counters[k]->unplug();
            say(steps[next].plug ? "plugged in" : "pulled out", ms);
            ++next;
        }
        // Bounds how late a step or the program's end is noticed, to about 10 ms, without keeping
        // a processor busy.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The child has been reaped and its number may be given to another process, so the handler
    // must no longer signal it.
    childPid = 0;
    // The counters were built on the testbed, so they are destroyed before the reference to it is
    // released.
    counters.clear();
    g_object_unref(testbed);   // removes the testbed directory
    if (WIFEXITED(status))
        return WEXITSTATUS(status);
    // Follows the shell's convention: a program ended by SIGTERM, signal 15, gives 143.
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return 1;
}
