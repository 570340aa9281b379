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
//
//   taravox_bench_launch reading [--polls N] [--settle-s S] taravox_usb_sim=SIM
//       taravox_read=READER taravox_usb=WINDOW taravox_plot=PLOTTER
//
// reading: the command-line reader and the USB window side by side, each on
// an emulated counter of its own (two taravox_usb_sim), for the N seconds the
// reader takes for N polls. After S seconds of settling both are sampled
// every 100 ms until the reader ends: CPU of all threads and VmHWM. The
// reader logs when each poll was due and when it began (taravox.read debug),
// which gives the schedule's drift; its rows' times cross-check it from the
// wall clock. Last, the plot drawer draws those rows, timed and measured with
// wait4().
//
//   taravox_bench_launch wakeups [--seconds S] [--settle-s S] taravox_usb_sim=SIM
//       taravox_read=READER taravox_usb=WINDOW bare=BARE_WINDOW
//
// wakeups: the USB window reading and the reader on USB, each on an emulated
// counter of its own, and the bare window with its one-second timer
// (--tick), all at once on the display. After S seconds of settling it
// counts every thread's context switches, voluntary and involuntary
// (/proc/PID/task/*/status), over --seconds: how often each thread is woken.
#include "bench_support.h"

#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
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

// Where a started program's standard streams go, and what it adds to the
// environment; empty paths leave the stream as it is.
struct Redirect {
    std::string in, out, err;
    std::vector<std::string> env;
};

pid_t start(const std::vector<std::string> &command, const Redirect &redirect = {})
{
    const pid_t pid = fork();
    if (pid < 0)
        fail("fork");
    if (pid == 0) {
        const auto onto = [](const std::string &path, int fd, int flags) {
            if (path.empty())
                return;
            const int f = ::open(path.c_str(), flags, 0644);
            if (f < 0 || ::dup2(f, fd) < 0)
                _exit(126);
            ::close(f);
        };
        onto(redirect.in, STDIN_FILENO, O_RDONLY);
        onto(redirect.out, STDOUT_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        onto(redirect.err, STDERR_FILENO, O_WRONLY | O_CREAT | O_TRUNC);
        for (const std::string &e : redirect.env)
            ::putenv(const_cast<char *>(e.c_str()));
        std::vector<char *> argv;
        for (const std::string &a : command)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        std::perror(argv[0]);
        _exit(127);
    }
    return pid;
}

pid_t start(const Program &p)
{
    std::vector<std::string> command{p.path};
    command.insert(command.end(), p.args.begin(), p.args.end());
    return start(command);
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

// The program a taravox_usb_sim runs: its child, once it has forked it.
pid_t programUnder(pid_t simulator)
{
    const std::string path = "/proc/" + std::to_string(simulator) + "/task/" + std::to_string(simulator) + "/children";
    for (int i = 0; i < 500; ++i) {
        std::ifstream children(path);
        pid_t child = 0;
        if (children >> child && child > 0)
            return child;
        ::usleep(10000);
    }
    fail("taravox_usb_sim started no program within 5 s");
}

const Program &named(const std::vector<Program> &list, const std::string &name)
{
    for (const Program &p : list)
        if (p.name == name)
            return p;
    fail("no " + name + "=PROGRAM given");
}

std::vector<std::string> lines(const std::string &path)
{
    std::ifstream in(path);
    std::vector<std::string> all;
    for (std::string line; std::getline(in, line);)
        all.push_back(line);
    return all;
}

// "2026-12-30T08:15:02.123Z" in ms since the epoch; -1 for anything else.
std::int64_t rowTimeMs(const std::string &row)
{
    std::tm t{};
    int ms = 0;
    if (std::sscanf(row.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ", &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour,
                    &t.tm_min, &t.tm_sec, &ms) != 7)
        return -1;
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    return std::int64_t(timegm(&t)) * 1000 + ms;
}

int reading(int polls, int settleS, const std::vector<Program> &list)
{
    const std::string simulator = named(list, "taravox_usb_sim").path;
    const char *tmp = std::getenv("TMPDIR");
    const std::string scratch = tmp && *tmp ? tmp : "/tmp";
    const std::string rowsPath = scratch + "/reading-rows.csv", readerLog = scratch + "/reading-reader.log";
    const std::string windowLog = scratch + "/reading-window.log", plotPath = scratch + "/reading-plot.png";
    const std::vector<std::string> counter{simulator, "--gate", "250", "--count", "12345", "--"};

    std::vector<std::string> windowCommand = counter;
    windowCommand.push_back(named(list, "taravox_usb").path);
    std::vector<std::string> readerCommand = counter;
    for (const std::string &a : {named(list, "taravox_read").path, std::string("-n"), std::to_string(polls),
                                 std::string("-o"), rowsPath, std::string("-q")})
        readerCommand.push_back(a);
    ::unlink(rowsPath.c_str());
    const pid_t windowSim = start(windowCommand, {{}, "/dev/null", windowLog, {"QT_LOGGING_RULES=taravox.panel.debug=true"}});
    const pid_t readerSim = start(readerCommand, {{}, "/dev/null", readerLog, {"QT_LOGGING_RULES=taravox.read.debug=true"}});
    const pid_t window = programUnder(windowSim), reader = programUnder(readerSim);
    const auto hwm = [](pid_t pid) { return statusValue("/proc/" + std::to_string(pid) + "/status", "VmHWM:"); };

    ::sleep(unsigned(settleS));
    const std::int64_t t0 = nowNs(), reader0 = cpuNs(reader), window0 = cpuNs(window);
    std::int64_t t1 = t0, reader1 = reader0, window1 = window0;
    long readerPeak = hwm(reader), windowPeak = hwm(window);
    for (;;) {
        if (::waitpid(readerSim, nullptr, WNOHANG) == readerSim)
            break;
        // A sample counts while the reader still has its memory, i.e. before it ends.
        const long readerHwm = hwm(reader);
        const std::int64_t now = nowNs(), readerCpu = cpuNs(reader), windowCpu = cpuNs(window);
        if (readerHwm > 0) {
            t1 = now;
            reader1 = readerCpu;
            window1 = windowCpu;
            readerPeak = std::max(readerPeak, readerHwm);
            windowPeak = std::max(windowPeak, hwm(window));
        }
        ::usleep(100000);
    }
    ::kill(windowSim, SIGTERM);   // handed on to the window
    ::waitpid(windowSim, nullptr, 0);

    // What the window showed meanwhile: each tick with a reading writes it into Label4.
    long readings = 0;
    for (const std::string &line : lines(windowLog))
        readings += line.find("Label4 = 00 049 380 Hz") != std::string::npos;

    const double seconds = double(t1 - t0) / 1e9;
    const double readerUs = double(reader1 - reader0) / 1e3 / seconds, windowUs = double(window1 - window0) / 1e3 / seconds;
    note("reading: %.1f s sampled from %d s after the start; reader CPU %.1f ms (%.1f ms in all), window CPU %.1f ms; "
         "the window showed %ld readings in all; VmHWM reader %.1f MiB, window %.1f MiB",
         seconds, settleS, double(reader1 - reader0) / 1e6, double(reader1) / 1e6, double(window1 - window0) / 1e6,
         readings, double(readerPeak) / 1024, double(windowPeak) / 1024);
    row("reader: peak RSS over " + std::to_string(polls) + " polls of an emulated counter",
        fmt("%.1f MiB", double(readerPeak) / 1024), fmt("taravox_usb beside it: %.1f MiB", double(windowPeak) / 1024),
        fmt("%.2f×", double(readerPeak) / double(windowPeak)), "≤ 0.5×",
        bench::verdict(readerPeak * 2 <= windowPeak));
    row("reader: CPU per poll (1 s interval), all threads, over the last " + fmt("%.0f s", seconds),
        fmt("%.0f µs", readerUs), fmt("taravox_usb per tick, same seconds: %.0f µs", windowUs),
        fmt("%.2f×", readerUs / windowUs), "≤ 1×", bench::verdict(readerUs <= windowUs));

    // The schedule: when each poll began against when it was due.
    std::vector<double> late;
    for (const std::string &line : lines(readerLog)) {
        long long slot = 0, dueMs = 0;
        double after = 0;
        const auto at = line.find("poll ");
        if (at != std::string::npos &&
            std::sscanf(line.c_str() + at, "poll %lld due at +%lld ms, started %lf ms after", &slot, &dueMs, &after) == 3)
            late.push_back(after);
    }
    // And from outside, on the wall clock: each row's end time less k
    // seconds, against the median of those. A row's time is its poll's end,
    // so the spread also holds how long each poll took (the first, which
    // opens the node, takes longest).
    std::vector<std::string> rows = lines(rowsPath);
    if (!rows.empty())
        rows.erase(rows.begin());   // the header
    std::vector<double> offsets;
    long notOk = 0;
    for (std::size_t k = 0; k < rows.size(); ++k) {
        offsets.push_back(double(rowTimeMs(rows[k]) - std::int64_t(k) * 1000));
        notOk += rows[k].find(",ok,") == std::string::npos;
    }
    const double middle = median(offsets);
    double rowsOff = 0;
    for (double o : offsets)
        rowsOff = std::max(rowsOff, std::fabs(o - middle));
    long outside = 0;
    for (double l : late)
        outside += l > 10 || l < -10;
    note("reading schedule: %zu polls logged, %zu rows (%ld not ok); start after due: p50 %.3f ms, p99 %.3f ms, max "
         "%.3f ms; rows' end times less k × 1 s: at most %.0f ms from their median",
         late.size(), rows.size(), notOk, median(late), bench::percentile(late, 99), bench::percentile(late, 100),
         rowsOff);
    if (late.size() != std::size_t(polls) || rows.size() != std::size_t(polls))
        fail("the reader did not make all its polls");
    row("reader: poll k starts at start + k × 1 s, " + std::to_string(polls) + " polls",
        fmt("latest start %.2f ms after its time (p99 %.2f ms)", bench::percentile(late, 100),
            bench::percentile(late, 99)),
        fmt("rows' end times, wall clock: within %.0f ms of start + k × 1 s + median poll", rowsOff),
        outside ? std::to_string(outside) + " polls outside 10 ms" : "all within 10 ms", "every k within 10 ms",
        bench::verdict(outside == 0));

    // The plot drawer, on those rows, as the reader starts it at the end of a run.
    const std::int64_t p0 = nowNs();
    const pid_t plot = start({named(list, "taravox_plot").path, "--title", "Taravox counter, USB", "-o", plotPath},
                             {rowsPath, "/dev/null", {}, {}});
    int status = 0;
    rusage usage{};
    ::wait4(plot, &status, 0, &usage);
    const double plotMs = double(nowNs() - p0) / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("the plot drawer failed");
    note("plot drawer: %.0f ms, CPU %.0f ms, peak RSS %.1f MiB, for %zu rows", plotMs,
         double(usage.ru_utime.tv_sec * 1000000 + usage.ru_utime.tv_usec + usage.ru_stime.tv_sec * 1000000 +
                usage.ru_stime.tv_usec) / 1e3,
         double(usage.ru_maxrss) / 1024, rows.size());
    row("plot drawer: peak RSS drawing those " + std::to_string(rows.size()) + " rows (its own process, at the end)",
        fmt("%.1f MiB", double(usage.ru_maxrss) / 1024), "—", fmt("took %.0f ms", plotMs), "report", "reported");
    return 0;
}

// Context switches of each thread, by the thread's number.
struct ThreadSwitches {
    std::string name;   // "main" for the thread the process began with
    long switches = 0;
};

std::map<pid_t, ThreadSwitches> threadSwitches(pid_t pid)
{
    std::map<pid_t, ThreadSwitches> threads;
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (e->d_name[0] == '.')
                continue;
            const std::string task = dir + "/" + e->d_name;
            const pid_t tid = pid_t(std::atol(e->d_name));
            std::string name;
            std::getline(std::ifstream(task + "/comm"), name);
            const long voluntary = statusValue(task + "/status", "voluntary_ctxt_switches:");
            const long involuntary = statusValue(task + "/status", "nonvoluntary_ctxt_switches:");
            if (voluntary < 0 || involuntary < 0)
                continue;   // ended meanwhile
            threads[tid] = {tid == pid ? "main" : name, voluntary + involuntary};
        }
        closedir(d);
    }
    return threads;
}

struct Wakeups {
    double total = 0;
    std::string perThread;   // "main 2.0, QXcbEventQueue 1.0"
};

// Per second between two counts; a thread that came meanwhile counts from zero.
Wakeups wakeupsBetween(const std::map<pid_t, ThreadSwitches> &before, const std::map<pid_t, ThreadSwitches> &after,
                       double seconds)
{
    Wakeups w;
    for (const auto &[tid, now] : after) {
        const auto was = before.find(tid);
        const double rate = double(now.switches - (was == before.end() ? 0 : was->second.switches)) / seconds;
        w.total += rate;
        w.perThread += (w.perThread.empty() ? "" : ", ") + now.name + fmt(" %.2f", rate);
    }
    return w;
}

int wakeups(int seconds, int settleS, const std::vector<Program> &list)
{
    const std::string simulator = named(list, "taravox_usb_sim").path;
    const char *tmp = std::getenv("TMPDIR");
    const std::string scratch = tmp && *tmp ? tmp : "/tmp";
    const std::string rowsPath = scratch + "/wakeups-rows.csv", windowLog = scratch + "/wakeups-window.log";
    const std::vector<std::string> counter{simulator, "--gate", "250", "--count", "12345", "--"};
    std::vector<std::string> windowCommand = counter, readerCommand = counter;
    windowCommand.push_back(named(list, "taravox_usb").path);
    for (const std::string &a : {named(list, "taravox_read").path, std::string("-o"), rowsPath, std::string("-q")})
        readerCommand.push_back(a);
    ::unlink(rowsPath.c_str());

    const pid_t windowSim = start(windowCommand, {{}, "/dev/null", windowLog, {"QT_LOGGING_RULES=taravox.panel.debug=true"}});
    const pid_t readerSim = start(readerCommand, {{}, "/dev/null", "/dev/null", {}});
    const pid_t bare = start(std::vector<std::string>{named(list, "bare").path, "--tick"});
    const std::vector<std::pair<std::string, pid_t>> programs{
        {"taravox_usb", programUnder(windowSim)}, {"taravox_read", programUnder(readerSim)}, {"bare", bare}};

    ::sleep(unsigned(settleS));
    std::vector<std::map<pid_t, ThreadSwitches>> before;
    for (const auto &p : programs)
        before.push_back(threadSwitches(p.second));
    const std::int64_t t0 = nowNs();
    ::sleep(unsigned(seconds));
    const double wall = double(nowNs() - t0) / 1e9;
    std::vector<Wakeups> rates;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        if (::waitpid(i == 0 ? windowSim : i == 1 ? readerSim : bare, nullptr, WNOHANG) != 0)
            fail(programs[i].first + " ended during the count");
        rates.push_back(wakeupsBetween(before[i], threadSwitches(programs[i].second), wall));
    }
    for (pid_t pid : {windowSim, readerSim}) {
        ::kill(pid, SIGTERM);   // handed on to the program
        ::waitpid(pid, nullptr, 0);
    }
    stop(bare);

    // Both were reading all along: the window's Label4 and the reader's rows.
    long readings = 0, okRows = 0, rows = -1;
    for (const std::string &line : lines(windowLog))
        readings += line.find("Label4 = 00 049 380 Hz") != std::string::npos;
    for (const std::string &line : lines(rowsPath)) {
        ++rows;
        okRows += line.find(",ok,") != std::string::npos;
    }
    for (std::size_t i = 0; i < programs.size(); ++i)
        note("wake-ups/s over %.1f s after %d s: %s %.2f (%s)", wall, settleS, programs[i].first.c_str(),
             rates[i].total, rates[i].perThread.c_str());
    note("wake-ups: the window showed %ld readings, the reader wrote %ld rows, %ld of them ok", readings, rows, okRows);
    if (readings < seconds || okRows < seconds)
        fail("the window or the reader did not read all along");
    const Wakeups &window = rates[0], &reader = rates[1], &reference = rates[2];
    const std::string beside = "bare window with a 1 s timer: " + fmt("%.2f", reference.total) + " (" +
                               reference.perThread + ")";
    row("taravox_usb reading an emulated counter: wake-ups per second, all threads, " + std::to_string(seconds) + " s",
        fmt("%.2f", window.total) + " (" + window.perThread + ")", beside,
        fmt("%+.2f a second", window.total - reference.total), "≤ +1 a second",
        bench::verdict(window.total - reference.total <= 1));
    row("taravox_read on an emulated USB counter: wake-ups per second, all threads, " + std::to_string(seconds) + " s",
        fmt("%.2f", reader.total) + " (" + reader.perThread + ")", beside,
        fmt("%+.2f a second", reader.total - reference.total), "≤ 3 a second", bench::verdict(reader.total <= 3));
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
        fail("usage: taravox_bench_launch startup|idle|reading|wakeups [options] NAME=PROGRAM...");
    const std::string mode = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (mode == "startup") {
        const int runs = option(args, "--runs", 30);
        const int rssRuns = option(args, "--rss-runs", 3);
        const int holdMs = option(args, "--hold-ms", 2500);
        return startup(runs, rssRuns, holdMs, programs(args));
    }
    if (mode == "reading") {
        const int polls = option(args, "--polls", 300);
        const int settleS = option(args, "--settle-s", 10);
        return reading(polls, settleS, programs(args));
    }
    if (mode == "wakeups") {
        const int seconds = option(args, "--seconds", 30);
        const int settleS = option(args, "--settle-s", 5);
        return wakeups(seconds, settleS, programs(args));
    }
    if (mode == "idle") {
        const int seconds = option(args, "--seconds", 30);
        const int settleMs = option(args, "--settle-ms", 3000);
        return idle(seconds, settleMs, programs(args));
    }
    fail("unknown mode " + mode);
}
