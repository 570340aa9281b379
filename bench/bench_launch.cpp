// Whole programs from the outside, on the X server in $DISPLAY.
//
//   taravox_bench_launch startup [--runs N] [--rss-runs N] [--hold-ms MS] [--detail] NAME=PROGRAM...
//   taravox_bench_launch idle [--seconds S] [--settle-ms MS] NAME=PROGRAM...
//
// startup: the first NAME is the reference. Each run starts one program and
// times it from fork() to its first painted frame: the first DAMAGE event the
// X server reports for any window the program created, i.e. the moment its
// first pixels reach the screen. The launcher asks for the damage reports
// when the window is created, long before the program can draw into it, and
// kills the program as soon as the frame is seen. Runs go round the programs
// in turn, so that a change in the machine's load meets all of them, and the
// time is compared round by round: the median of program/reference ratios. Peak
// RSS is the kernel's high-water mark (VmHWM) of runs that are left running
// for --hold-ms after their first frame. A program marked --detail is one
// step of a breakdown: it is timed in the same rounds but only noted.
// PROGRAM may carry arguments: "NAME=PATH ARG ARG".
//
// idle: starts all programs at once, lets them settle, then reads the CPU
// time of every thread of each (/proc/PID/task/*/schedstat, nanoseconds)
// over --seconds.
#include "bench_support.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using bench::fmt;
using bench::median;
using bench::note;
using bench::nowNs;
using bench::row;

namespace {

struct Program {
    std::string name, path;
    std::vector<std::string> args;
    bool detail = false;   // a part of the breakdown: noted, not a row of the table
};

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "taravox_bench_launch: %s\n", what.c_str());
    std::exit(1);
}

pid_t start(const Program &p)
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        std::vector<char *> argv{const_cast<char *>(p.path.c_str())};
        for (const std::string &a : p.args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(p.path.c_str(), argv.data());
        std::perror(p.path.c_str());
        _exit(127);
    }
    return pid;
}

void stop(pid_t pid)
{
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// Kibibytes or counts from a "Key:" line of a /proc status file.
long statusValue(const std::string &path, const char *key)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    return -1;
}

struct ThreadTotals {
    std::int64_t cpuNs = 0;   // time on a CPU
    long wakeups = 0;         // voluntary context switches
};

// Summed over the process's threads (window, X event reader, D-Bus).
ThreadTotals threadTotals(pid_t pid)
{
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    ThreadTotals total;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string task = dir + "/" + e->d_name;
            std::ifstream in(task + "/schedstat");
            long long ns = 0;
            if (in >> ns)
                total.cpuNs += ns;
            total.wakeups += std::max(0L, statusValue(task + "/status", "voluntary_ctxt_switches:"));
        }
        closedir(d);
    }
    return total;
}

std::int64_t cpuNs(pid_t pid) { return threadTotals(pid).cpuNs; }

class Display {
public:
    Display()
    {
        int screenNumber = 0;
        c_ = xcb_connect(nullptr, &screenNumber);
        if (xcb_connection_has_error(c_))
            fail("cannot reach the X server in $DISPLAY");
        xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c_));
        for (int i = 0; i < screenNumber; ++i)
            xcb_screen_next(&it);
        root_ = it.data->root;
        const xcb_query_extension_reply_t *ext = xcb_get_extension_data(c_, &xcb_damage_id);
        if (!ext || !ext->present)
            fail("the X server has no DAMAGE extension");
        damageEvent_ = ext->first_event + XCB_DAMAGE_NOTIFY;
        free(xcb_damage_query_version_reply(c_, xcb_damage_query_version(c_, 1, 1), nullptr));
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(c_, root_, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(c_);
    }
    ~Display() { xcb_disconnect(c_); }

    struct Frame {
        bool seen = false;
        std::int64_t mappedNs = 0, paintedNs = 0;
    };

    // Waits for the first frame of any window created from now on.
    Frame firstFrame(std::int64_t timeoutNs)
    {
        Frame f;
        const std::int64_t deadline = nowNs() + timeoutNs;
        while (!f.seen) {
            xcb_generic_event_t *ev = xcb_poll_for_event(c_);
            if (!ev) {
                if (xcb_connection_has_error(c_))
                    fail("lost the X server");
                const std::int64_t left = deadline - nowNs();
                if (left <= 0)
                    return f;
                pollfd p{xcb_get_file_descriptor(c_), POLLIN, 0};
                ::poll(&p, 1, int(left / 1'000'000) + 1);
                continue;
            }
            const std::uint8_t type = ev->response_type & 0x7F;
            if (type == XCB_CREATE_NOTIFY) {
                // InputOnly windows refuse damage objects; that error is ignored below.
                const auto *cn = reinterpret_cast<xcb_create_notify_event_t *>(ev);
                xcb_damage_create(c_, xcb_generate_id(c_), cn->window, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
                xcb_flush(c_);
            } else if (type == XCB_MAP_NOTIFY) {
                if (!f.mappedNs)
                    f.mappedNs = nowNs();
            } else if (type == damageEvent_) {
                f.paintedNs = nowNs();
                f.seen = true;
            }
            free(ev);
        }
        return f;
    }

    // Events of the program just killed must not count for the next one.
    void discardEvents()
    {
        sync();
        while (xcb_generic_event_t *ev = xcb_poll_for_event(c_))
            free(ev);
    }

private:
    // A round trip: every event the server sent before it has arrived.
    void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

    xcb_connection_t *c_ = nullptr;
    xcb_window_t root_ = 0;
    std::uint8_t damageEvent_ = 0;
};

std::vector<Program> programs(const std::vector<std::string> &args)
{
    std::vector<Program> list;
    bool detail = false;
    for (const std::string &a : args) {
        if (a == "--detail") {
            detail = true;
            continue;
        }
        const auto eq = a.find('=');
        if (eq == std::string::npos)
            fail("expected NAME=PROGRAM [ARGUMENT...], got " + a);
        Program p{a.substr(0, eq), {}, {}, detail};
        std::istringstream words(a.substr(eq + 1));
        words >> p.path;
        for (std::string w; words >> w;)
            p.args.push_back(w);
        list.push_back(p);
        detail = false;
    }
    if (list.empty())
        fail("no programs given");
    return list;
}

int startup(int runs, int rssRuns, int holdMs, const std::vector<Program> &list)
{
    Display display;
    std::map<std::string, std::vector<double>> ms, mapMs, gapMs, cpuMs, hwmFirst, hwmHeld;
    // A first round that is not counted: caches of fonts and libraries.
    for (int r = -1; r < runs + rssRuns; ++r) {
        for (const Program &p : list) {
            const bool held = r >= runs;
            if (held && p.detail)
                continue;
            display.discardEvents();
            const std::int64_t t0 = nowNs();
            const pid_t pid = start(p);
            const Display::Frame f = display.firstFrame(10'000'000'000);
            if (!f.seen) {
                stop(pid);
                fail(p.name + " showed no frame within 10 s");
            }
            const double cpu = double(cpuNs(pid)) / 1e6;
            if (held)
                ::usleep(useconds_t(holdMs) * 1000);
            const long hwm = statusValue("/proc/" + std::to_string(pid) + "/status", "VmHWM:");
            stop(pid);
            if (r < 0)
                continue;
            if (held) {
                hwmHeld[p.name].push_back(double(hwm) / 1024.0);
            } else {
                ms[p.name].push_back(double(f.paintedNs - t0) / 1e6);
                mapMs[p.name].push_back(double(f.mappedNs - t0) / 1e6);
                // A first paint the damage report missed would show up as a
                // frame much later than the map (the next tick's light).
                gapMs[p.name].push_back(double(f.paintedNs - f.mappedNs) / 1e6);
                cpuMs[p.name].push_back(cpu);
                hwmFirst[p.name].push_back(double(hwm) / 1024.0);
            }
        }
    }
    const Program &ref = list.front();
    const double refMs = median(ms[ref.name]), refRss = median(hwmHeld[ref.name]);
    const double refFirstRss = median(hwmFirst[ref.name]);
    for (const Program &p : list) {
        std::string all;
        for (double x : ms[p.name])
            all += fmt(" %.0f", x);
        const double t = median(ms[p.name]);
        const double cpu = median(cpuMs[p.name]);
        std::vector<double> extra, ratio;   // round by round, as for the table
        for (std::size_t i = 0; i < ms[p.name].size() && i < ms[ref.name].size(); ++i) {
            extra.push_back(ms[p.name][i] - ms[ref.name][i]);
            ratio.push_back(ms[p.name][i] / ms[ref.name][i]);
        }
        note("%s start-up ms:%s; median %.1f (%+.1f ms, %.3f× against %s), CPU %.1f ms (%+.1f); mapped at %.1f "
             "ms, frame at most %.1f ms after the map; VmHWM at first frame %.1f MiB (%+.1f)",
             p.name.c_str(), all.c_str(), t, median(extra), median(ratio), ref.name.c_str(), cpu,
             cpu - median(cpuMs[ref.name]), median(mapMs[p.name]), bench::percentile(gapMs[p.name], 100),
             median(hwmFirst[p.name]), median(hwmFirst[p.name]) - refFirstRss);
    }
    for (const Program &p : list) {
        if (&p == &ref || p.detail)
            continue;
        // Each round's time against the bare window's in the same round: a
        // change in the machine's load between rounds cancels out.
        std::vector<double> ratios;
        for (std::size_t i = 0; i < ms[p.name].size() && i < ms[ref.name].size(); ++i)
            ratios.push_back(ms[p.name][i] / ms[ref.name][i]);
        const double t = median(ms[p.name]), rss = median(hwmHeld[p.name]);
        const double tr = median(ratios), rr = rss / refRss;
        row(p.name + ": start-up to first painted frame, median of " + std::to_string(runs),
            fmt("%.1f ms (CPU %.1f ms)", t, median(cpuMs[p.name])),
            fmt("bare window: %.1f ms (CPU %.1f ms)", refMs, median(cpuMs[ref.name])),
            fmt("%.3f× (median of the rounds' ratios)", tr), "≤ 1.2×",
            bench::verdict(tr <= 1.2));
        row(p.name + ": peak RSS, " + std::to_string(holdMs) + " ms after its first frame",
            fmt("%.1f MiB", rss), fmt("bare window: %.1f MiB", refRss), fmt("%.3f×", rr), "≤ 1.2×",
            bench::verdict(rr <= 1.2));
    }
    return 0;
}

int idle(int seconds, int settleMs, const std::vector<Program> &list)
{
    std::vector<pid_t> pids;
    for (const Program &p : list)
        pids.push_back(start(p));
    ::usleep(useconds_t(settleMs) * 1000);
    std::vector<ThreadTotals> before;
    for (pid_t pid : pids)
        before.push_back(threadTotals(pid));
    const std::int64_t t0 = nowNs();
    ::sleep(unsigned(seconds));
    const double wall = double(nowNs() - t0);
    for (std::size_t i = 0; i < list.size(); ++i) {
        const ThreadTotals after = threadTotals(pids[i]);
        const bool alive = ::kill(pids[i], 0) == 0 && ::waitpid(pids[i], nullptr, WNOHANG) == 0;
        stop(pids[i]);
        if (!alive)
            fail(list[i].name + " ended during the idle measurement");
        const double cpu = double(after.cpuNs - before[i].cpuNs);
        const long wakeups = after.wakeups - before[i].wakeups;
        const double share = cpu / wall * 100.0;
        note("%s idle: %.1f ms CPU in %.1f s, %ld voluntary context switches (all threads)", list[i].name.c_str(),
             cpu / 1e6,
             wall / 1e9, wakeups);
        row(list[i].name + ": CPU over " + std::to_string(seconds) + " s idle (" +
                (list[i].name.find("usb") != std::string::npos ? "no counter" : "stopped") + ")",
            fmt("%.3f %% of one core", share) + fmt(" (%.1f ms, ", cpu / 1e6) +
                fmt("%.1f wake-ups/s)", double(wakeups) / (wall / 1e9)),
            "—", "—", "≤ 0.1 %", bench::verdict(share <= 0.1));
    }
    return 0;
}

int option(std::vector<std::string> &args, const std::string &name, int fallback)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == name) {
            const int v = std::atoi(args[i + 1].c_str());
            args.erase(args.begin() + long(i), args.begin() + long(i) + 2);
            return v;
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        fail("usage: taravox_bench_launch startup|idle [options] NAME=PROGRAM...");
    const std::string mode = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (mode == "startup") {
        const int runs = option(args, "--runs", 30);
        const int rssRuns = option(args, "--rss-runs", 3);
        const int holdMs = option(args, "--hold-ms", 2500);
        return startup(runs, rssRuns, holdMs, programs(args));
    }
    if (mode == "idle") {
        const int seconds = option(args, "--seconds", 30);
        const int settleMs = option(args, "--settle-ms", 3000);
        return idle(seconds, settleMs, programs(args));
    }
    fail("unknown mode " + mode);
}
