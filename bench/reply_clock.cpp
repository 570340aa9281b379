// The moment a simulated counter puts its reply on the line. The benchmark
// programs link with -Wl,--wrap=write: every write() call in the code linked
// statically into them (the simulators' and the read-out's own) comes here
// first; Qt's and the C library's own writes do not. Writes from the window's
// thread pass straight through, so the program under test is not slowed.
#include "bench_support.h"

#include <sys/types.h>

extern "C" ssize_t __real_write(int fd, const void *buffer, size_t count);
extern "C" ssize_t __wrap_write(int fd, const void *buffer, size_t count);

namespace {

thread_local bool onMainThread = false;
std::atomic<std::size_t> replyBytes{0};
std::atomic<std::int64_t> lastReply{0};
std::atomic<std::uint64_t> replyCount{0};

}  // namespace

extern "C" ssize_t __wrap_write(int fd, const void *buffer, size_t count)
{
    if (onMainThread || count != replyBytes.load(std::memory_order_relaxed) || count == 0)
        return __real_write(fd, buffer, count);
    const std::int64_t before = bench::nowNs();
    const ssize_t written = __real_write(fd, buffer, count);
    if (written == ssize_t(count)) {
        lastReply.store(before, std::memory_order_release);
        replyCount.fetch_add(1, std::memory_order_acq_rel);
    }
    return written;
}

namespace bench {

void ReplyClock::markMainThread() { onMainThread = true; }

void ReplyClock::watchReplies(std::size_t bytes) { replyBytes = bytes; }

std::int64_t ReplyClock::lastReplyNs() { return lastReply.load(std::memory_order_acquire); }

std::uint64_t ReplyClock::replies() { return replyCount.load(std::memory_order_acquire); }

}  // namespace bench
