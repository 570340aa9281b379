// What every benchmark program here shares: clocks, order statistics, the
// moment a simulated counter wrote its reply, and the rows of the results
// table. Every figure is taken against a reference measured in the same run,
// so the numbers compare things on one machine at one moment.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <time.h>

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

}  // namespace bench
