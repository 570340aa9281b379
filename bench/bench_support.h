// What every benchmark program here shares: clocks, order statistics, the
// moment a simulated counter wrote its reply, and the rows of the results
// table. Every figure is taken against a reference measured in the same run,
// so the numbers compare things on one machine at one moment.
#pragma once

#include "loopback_port.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <time.h>
#include <unistd.h>

namespace bench {

inline std::int64_t nowNs()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// CPU time of the calling thread only: the simulators' own threads and the
// emulator's worker thread are not the program's cost.
inline std::int64_t threadCpuNs()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Nearest-rank percentile, p in [0, 100].
inline double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    std::size_t rank = std::size_t(p / 100.0 * double(v.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, v.size());
    return v[rank - 1];
}

inline double median(const std::vector<double> &v) { return percentile(v, 50); }

inline double mean(const std::vector<double> &v)
{
    double s = 0;
    for (double x : v)
        s += x;
    return v.empty() ? 0 : s / double(v.size());
}

// The simulators answer from their own threads with a plain write() of the
// whole reply. The benchmark programs are linked with --wrap=write, so those
// writes pass through reply_clock.cpp, which notes the moment just before the
// reply goes into the pseudo-terminal. The program's own thread is never timed.
struct ReplyClock {
    // Call once from the thread that runs the window.
    static void markMainThread();
    // Writes of exactly this many bytes from another thread count as replies.
    static void watchReplies(std::size_t replyBytes);
    static std::int64_t lastReplyNs();
    static std::uint64_t replies();
};

// One row of the results table. Columns: figure, measured, reference in the
// same run, comparison, goal, verdict.
inline void row(const std::string &figure, const std::string &measured, const std::string &reference,
                const std::string &comparison, const std::string &goal, const std::string &verdict)
{
    std::printf("| %s | %s | %s | %s | %s | %s |\n", figure.c_str(), measured.c_str(), reference.c_str(),
                comparison.c_str(), goal.c_str(), verdict.c_str());
    std::fflush(stdout);
}

inline std::string fmt(const char *format, double a)
{
    char b[128];
    std::snprintf(b, sizeof b, format, a);
    return b;
}

inline std::string fmt(const char *format, double a, double b)
{
    char s[128];
    std::snprintf(s, sizeof s, format, a, b);
    return s;
}

inline std::string verdict(bool met) { return met ? "met" : "**missed**"; }

// Details go to stderr, prefixed, so that run.sh can keep them in its log.
__attribute__((format(printf, 1, 2))) inline void note(const char *format, ...)
{
    std::va_list args;
    va_start(args, format);
    std::fputs("# ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
}

// The value after NAME on the command line, or the fallback.
inline int option(int argc, char **argv, const char *name, int fallback)
{
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0)
            return std::atoi(argv[i + 1]);
    return fallback;
}

// Runs f once and adds the calling thread's CPU time it took, in µs.
template <typename F>
void timeCpu(std::vector<double> &cpuUs, F &&f)
{
    const std::int64_t c0 = threadCpuNs();
    f();
    cpuUs.push_back(double(threadCpuNs() - c0) / 1e3);
}

// The same, with the wall-clock time beside it: the difference is time
// spent blocked.
template <typename F>
void timeCpuAndWall(std::vector<double> &cpuUs, std::vector<double> &wallUs, F &&f)
{
    const std::int64_t c0 = threadCpuNs(), w0 = nowNs();
    f();
    cpuUs.push_back(double(threadCpuNs() - c0) / 1e3);
    wallUs.push_back(double(nowNs() - w0) / 1e3);
}

// Runs f once and adds the wall-clock time it took, in µs.
template <typename F>
void timeWall(std::vector<double> &wallUs, F &&f)
{
    const std::int64_t w0 = nowNs();
    f();
    wallUs.push_back(double(nowNs() - w0) / 1e3);
}

// Runs f `times` times and adds the CPU time of one run: for steps too short
// to time once.
template <typename F>
void timeCpuPerRun(std::vector<double> &cpuUs, int times, F &&f)
{
    const std::int64_t c0 = threadCpuNs();
    for (int r = 0; r < times; ++r)
        f();
    cpuUs.push_back(double(threadCpuNs() - c0) / 1e3 / times);
}

// Reply-to-reading times of the program and of the raw reference, in µs,
// each from the moment the simulated counter wrote its reply.
struct Latencies {
    std::vector<double> program, reference;
    int wrong = 0;   // exchanges left out: not exactly one reply, or a wrong reading
};

// Polls of the program and raw round trips of the reference, taken in turns
// with the order alternating, so that a drift in the machine's load hits
// both. program(i, done) runs the program's poll i, sets done to the moment
// it returned and says whether the window shows the reading poll i was
// given; reference(done) is one round trip, done the moment it had the reply.
// settle() lets the window do what it would do between ticks.
template <typename Program, typename Reference, typename Settle>
Latencies alternatingLatencies(int polls, Program program, Reference reference, Settle settle)
{
    for (int i = 0; i < 10; ++i) {   // warm up both paths
        std::int64_t done = 0;
        reference(done);
        program(i, done);
        settle();
    }
    Latencies l;
    for (int i = 0; i < polls; ++i) {
        for (int k = 0; k < 2; ++k) {
            const std::uint64_t before = ReplyClock::replies();
            std::int64_t done = 0;
            if ((i + k) % 2 == 0) {
                const bool shown = program(i, done);
                if (ReplyClock::replies() != before + 1 || !shown) {
                    ++l.wrong;
                    continue;
                }
                l.program.push_back(double(done - ReplyClock::lastReplyNs()) / 1e3);
                settle();
            } else {
                if (!reference(done) || ReplyClock::replies() != before + 1) {
                    ++l.wrong;
                    continue;
                }
                l.reference.push_back(double(done - ReplyClock::lastReplyNs()) / 1e3);
            }
        }
        ::usleep(500);
    }
    return l;
}

// The latency row, with the program's and the reference's p50, p99 and
// maximum in the log; false, and no row, when fewer than 200 exchanges of
// either side came out right. link names the read-out ("serial", "usb").
inline bool reportLatencies(const char *link, const std::string &referenceName, int polls, const Latencies &l)
{
    if (l.wrong)
        note("%s latency: %d of %d exchanges went wrong and were left out", link, l.wrong, 2 * polls);
    if (l.program.size() < 200 || l.reference.size() < 200)
        return false;
    const double p50 = median(l.program), p99 = percentile(l.program, 99);
    const double r50 = median(l.reference), r99 = percentile(l.reference, 99);
    note("%s latency us: program p50 %.0f p99 %.0f max %.0f; reference p50 %.0f p99 %.0f max %.0f", link, p50, p99,
         percentile(l.program, 100), r50, r99, percentile(l.reference, 100));
    row(std::string(link) + ": last reply byte → Label4 shows the reading, " + std::to_string(l.program.size()) +
            " polls",
        fmt("p50 %.0f µs, p99 %.0f µs", p50, p99), referenceName + fmt(": p50 %.0f µs, p99 %.0f µs", r50, r99),
        fmt("p50 +%.0f µs, p99 +%.0f µs", p50 - r50, p99 - r99), "p99 ≤ 1 ms over the reference",
        verdict(p99 - r99 <= 1000));
    return true;
}

// One active tick as the timer runs it, and then its steps one by one, in µs.
struct TickTimes {
    std::vector<double> tick, tickWall;    // the whole tick and the repaint it leaves behind
    std::vector<double> light;             // the activity light
    std::vector<double> ioCpu, ioWall;     // asking the counter and having its reply
    std::vector<double> decode;            // reply to texts, per reply
    std::vector<double> labels, repaint;   // writing the labels, and repainting them
};

// The tick row: medians of the whole and of each step. counter says what
// answered ("healthy counter", "emulated counter").
inline void reportTick(const char *link, const char *counter, int ticks, const TickTimes &t)
{
    const double io = median(t.ioCpu), blocked = median(t.ioWall) - io;
    const double drawing = median(t.light) + median(t.labels) + median(t.repaint);
    note("%s tick us (medians): total %.0f (wall %.0f); light %.0f, link I/O %.0f CPU + %.0f blocked, decode %.2f, "
         "labels %.0f, repaint %.0f",
         link, median(t.tick), median(t.tickWall), median(t.light), io, blocked, median(t.decode), median(t.labels),
         median(t.repaint));
    row(std::string(link) + ": CPU per active tick, " + counter + ", median of " + std::to_string(ticks),
        fmt("%.0f µs (tick took %.2f ms)", median(t.tick), median(t.tickWall) / 1e3), "—",
        fmt("link I/O %.0f µs CPU", io) + fmt(" + %.0f µs blocked; decode %.2f µs", blocked, median(t.decode)) +
            fmt("; drawing %.0f µs (light %.0f", drawing, median(t.light)) +
            fmt(", labels %.0f, repaint %.0f)", median(t.labels), median(t.repaint)),
        "report", "reported");
}

}  // namespace bench

// For the programs that run a window in their own process; the launch
// benchmark and the reply clock are built without Qt.
#if defined(QT_CORE_LIB)
#include <QCoreApplication>

namespace bench {

// Lets the window do what it would do between ticks: repaint what changed.
inline void drain()
{
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
}

}  // namespace bench
#endif
