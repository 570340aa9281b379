// What the reader's monitoring outputs cost it, from the outside.
//
//   taravox_bench_outputs [--polls N] [--settle-s S] [--extra "ARG ..."]
//       taravox_serial_sim=SIM taravox_read=READER
//
// Readers run side by side for the same N polls, each on a simulated serial
// counter of its own (taravox_serial_sim on a pty):
//   plain    rows to a CSV file, nothing else: the reference;
//   outputs  rows as InfluxDB lines into a file, --metrics scraped every
//            15 s over one kept-alive connection as Prometheus does by
//            default, and the --extra arguments (e.g. an --mqtt URL);
//   scraped  the same, scraped every second;
//   file     rows to a CSV file and --metrics-file;
//   slow     outputs, scraped every second, while clients misbehave all
//            along: one reads its answers 64 bytes every 250 ms through a
//            1 KiB window, one connects and says nothing;
//   crowded  outputs, scraped every second, while 72 clients connect and
//            say nothing: 32 come back 0.3 s after each drop, 40 at once.
// After S seconds of settling the benchmark samples them all every 100 ms
// while they run: CPU of all their threads (/proc/PID/task/*/schedstat) and
// VmHWM. The schedule's lateness comes from each reader's debug log
// (taravox.read), which notes when every poll was due and when it began.
#include "bench_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

// POSIX leaves the declaration of environ to the program; spawn() copies its entries so that a
// child inherits this process's environment.
extern char **environ;

using bench::fmt;
using bench::note;
using bench::nowNs;
using bench::percentile;
using bench::row;

namespace {

// Ends the whole process with status 1. As it never returns, callers such as freePort() need no
// return value for the failing path.
[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "taravox_bench_outputs: %s\n", what.c_str());
    std::exit(1);
}

// A started process, with pid -1 until spawn() fills it in. running() also reaps: waitpid with
// WNOHANG gives 0 while the child lives, its pid the first time it is found ended, and -1 after
// that, so an ended child stays "not running" on repeated calls.
struct Child {
    pid_t pid = -1;
    bool running() const { return pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0; }
};

// Runs the command with stdout and stderr into files and extra environment.
Child spawn(const std::vector<std::string> &command, const std::string &out, const std::string &err,
            const std::vector<std::string> &env = {})
{
    // The actions run in the child, in the order they were added, before the program starts.
    // O_TRUNC empties an earlier file of the same name.
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&files, STDERR_FILENO, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Both vectors only borrow pointers into command, env and environ. Those strings outlive the
    // posix_spawn call, and nothing is written through the pointers, hence the const_casts.
    std::vector<char *> argv, envp;
    for (const std::string &a : command)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (char **e = environ; *e; ++e)
        envp.push_back(*e);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    // Both arrays must end in a null pointer, as exec finds their length that way.
    envp.push_back(nullptr);
    Child child;
    // posix_spawn does not search PATH, so command[0] has to be a path to the program. It returns
    // an error number, with 0 for success.
    if (posix_spawn(&child.pid, argv[0], &files, nullptr, argv.data(), envp.data()) != 0)
        fail("cannot start " + command[0]);
    posix_spawn_file_actions_destroy(&files);
    return child;
}

// All threads' CPU time, from the scheduler's own nanosecond counts.
std::int64_t cpuNs(pid_t pid)
{
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR *dir = ::opendir(tasks.c_str());
    if (!dir)
        return -1;
    // Adds up the first field of each thread's schedstat, its time on a CPU in nanoseconds. The
    // sum covers the threads listed at this moment; one that ends between readdir and the open
    // adds nothing.
    std::int64_t sum = 0;
    while (const dirent *e = ::readdir(dir)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream stat(tasks + "/" + e->d_name + "/schedstat");
        std::int64_t ns = 0;
        if (stat >> ns)
            sum += ns;
    }
    ::closedir(dir);
    return sum;
}

// The highest resident set so far, in KiB as the kernel prints it, or -1 when the line is missing
// because the process has ended. main() keeps the maximum of the samples, so a -1 never lowers a
// peak already seen.
long peakKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    // Skips the six characters of "VmHWM:"; atol then passes over the blanks and stops at the
    // unit.
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

int freePort()
{
    const int port = loopback::freePort();
    if (port == 0)
        fail("no free port");
    return port;
}

// Returns a blocking socket that the caller must close, or -1 if nothing accepts on the port. A
// receiveBuffer of 0 keeps the system's default size.
int connectTo(int port, int receiveBuffer = 0)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Set before connect, because the handshake already announces a window that depends on the
    // buffer size.
    if (receiveBuffer > 0)
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(std::uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// HTTP/1.1 keeps a connection open unless told otherwise, so no Connection header is needed.
// Senders pass sizeof minus 1 to leave out the terminating null byte.
const char Request[] = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One scrape as Prometheus makes it, on its kept-alive connection, or on a
// new one when there is none or the reader has closed it meanwhile (after
// 5 s without a request); its wall time in ms, -1 if it failed.
double scrape(int port, int &fd)
{
    // The clock starts before any connect, so a scrape that needs a new connection has that cost
    // in its time.
    const std::int64_t t0 = nowNs();
    // Remembered before a new connection is made, because only a connection kept from an earlier
    // scrape may be retried below.
    const bool reused = fd >= 0;
    if (fd < 0)
        fd = connectTo(port);
    if (fd < 0)
        return -1;
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the benchmark.
    ssize_t sent = ::send(fd, Request, sizeof Request - 1, MSG_NOSIGNAL);
    // Whole when the body has its Content-Length: the connection stays open.
    std::string reply;
    char buf[4096];
    // The reply is complete once it holds the headers, the 4 bytes of the blank line and the
    // announced body. With the headers' end found at 80 and a Content-Length of 500, that is 584
    // bytes. The 16 is the length of "Content-Length: ".
    const auto whole = [&reply] {
        const auto end = reply.find("\r\n\r\n"), length = reply.find("Content-Length: ");
        return end != std::string::npos && length != std::string::npos
               && reply.size() >= end + 4 + std::size_t(std::atol(reply.c_str() + length + 16));
    };
    // whole() is tested before each recv: on a connection that stays open, one more recv after the
    // last byte would block. A failed send skips the loop and leaves the reply empty.
    for (ssize_t k; sent > 0 && !whole() && (k = ::recv(fd, buf, sizeof buf, 0)) > 0;)
        reply.append(buf, std::size_t(k));
    if (!whole()) {
        ::close(fd);
        // The caller's descriptor is reset too, so that the next scrape connects afresh and does
        // not use a closed number.
        fd = -1;
        // An empty reply on a kept connection means it was closed while idle, which is no failure
        // of the reader. The retry enters with fd at -1, so reused is false there and it cannot
        // recurse a second time.
        if (reused && reply.empty())
            return scrape(port, fd);
    }
    return reply.rfind("HTTP/1.1 200", 0) == 0 ? double(nowNs() - t0) / 1e6 : -1;
}

// Reads its answers a trickle at a time; comes back whenever it is dropped.
void slowClient(int port, const std::atomic<bool> &stop, std::atomic<int> &dropped)
{
    // A connection that cannot be made or written to is tried again after 250 ms and does not
    // count as dropped.
    while (!stop) {
        const int fd = connectTo(port, 1024);
        if (fd < 0 || ::send(fd, Request, sizeof Request - 1, MSG_NOSIGNAL) <= 0) {
            if (fd >= 0)
                ::close(fd);
            ::usleep(250000);
            continue;
        }
        // 64 bytes every 250 ms is 256 bytes a second, so an answer of 10 KiB would take 40 s to
        // read.
        char buf[64];
        while (!stop && ::recv(fd, buf, sizeof buf, 0) > 0)
            ::usleep(250000);
        ::close(fd);
        ++dropped;
    }
}

// Connects and says nothing, again and again, backAfterUs after each drop.
void silentClient(int port, const std::atomic<bool> &stop, std::atomic<int> &dropped, useconds_t backAfterUs = 100000)
{
    // A failed connect skips the inner loop and is retried after the same pause as a drop.
    while (!stop) {
        const int fd = connectTo(port);
        char c;
        while (fd >= 0 && !stop) {
            // The receive timeout of 200 ms lets the loop look at stop regularly; without it, recv
            // on a silent connection would block and hold up the join in main().
            timeval tv{0, 200000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            const ssize_t k = ::recv(fd, &c, 1, 0);
            // 0 is the other side closing. EAGAIN or EWOULDBLOCK is only the timeout running out,
            // so the wait goes on; other errors, such as a reset, count as a drop.
            if (k == 0 || (k < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
                break;
        }
        if (fd >= 0) {
            ::close(fd);
            // Adds 1 while the run goes on and 0 once stop is set, so closing the connection at
            // the end is not taken for a drop by the reader.
            dropped += !stop;
        }
        if (backAfterUs > 0)
            ::usleep(backAfterUs);
    }
}

// Milliseconds from due to started, one value per poll in log order. The first poll is included,
// as main() compares the number of values with the polls asked for.
std::vector<double> lateness(const std::string &log)
{
    std::ifstream in(log);
    std::vector<double> late;
    for (std::string line; std::getline(in, line);) {
        long long slot = 0, dueMs = 0;
        double after = 0;
        // Searching for "poll " passes over whatever the logger puts in front. A line counts only
        // if all three numbers convert: "poll 7 due at +7000 ms, started 0.42 ms after" gives
        // 0.42.
        const auto at = line.find("poll ");
        if (at != std::string::npos
            && std::sscanf(line.c_str() + at, "poll %lld due at +%lld ms, started %lf ms after", &slot, &dueMs,
                           &after) == 3)
            late.push_back(after);
    }
    return late;
}

// Splits at white space and knows no quoting, so a single argument within --extra cannot contain a
// blank.
std::vector<std::string> words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> all;
    for (std::string w; in >> w;)
        all.push_back(w);
    return all;
}

// cpu0 is the CPU time at the first sample after settling and cpu1 at the latest, both in
// nanoseconds; peak is in KiB. main() initialises the struct by position, so the order of the
// members matters.
struct Reader {
    std::string name;
    Child child;
    std::int64_t cpu0 = 0, cpu1 = 0;
    long peak = 0;
    std::string log;
};

}  // namespace

int main(int argc, char **argv)
{
    int polls = 120, settleS = 5;
    std::string extra, simulator, reader;
    // An option given last, without its value, fails the i + 1 < argc test and falls through to
    // the usage message.
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--polls" && i + 1 < argc)
            polls = std::atoi(argv[++i]);
        else if (a == "--settle-s" && i + 1 < argc)
            settleS = std::atoi(argv[++i]);
        else if (a == "--extra" && i + 1 < argc)
            extra = argv[++i];
        else if (a.rfind("taravox_serial_sim=", 0) == 0)
            simulator = a.substr(a.find('=') + 1);
        else if (a.rfind("taravox_read=", 0) == 0)
            reader = a.substr(a.find('=') + 1);
        else
            fail("usage: taravox_bench_outputs [--polls N] [--settle-s S] [--extra ARGS] taravox_serial_sim=SIM "
                 "taravox_read=READER");
    }
    if (simulator.empty() || reader.empty())
        fail("taravox_serial_sim= and taravox_read= are needed");
    const char *tmp = std::getenv("TMPDIR");
    // The process id keeps runs side by side apart. The directory is left in place, so the log
    // that a failure message points to can still be read.
    const std::string scratch = std::string(tmp && *tmp ? tmp : "/tmp") + "/outputs-" + std::to_string(::getpid());
    ::mkdir(scratch.c_str(), 0700);

    // The order is relied on below: readers[0] to readers[5] and late[0] and late[4] are picked by
    // position. A new name belongs at the end, or those indexes must change with it.
    const char *names[] = {"plain", "outputs", "scraped", "file", "slow", "crowded"};
    std::vector<Child> sims;
    for (const char *n : names)
        sims.push_back(spawn({simulator, "-q", "--link", scratch + "/" + n + ".tty"}, "/dev/null",
                             scratch + "/" + n + ".sim.log"));
    // A reader needs its tty to exist when it starts. Each link is given up to 500 times 10 ms,
    // that is 5 s.
    for (const char *n : names)
        for (int i = 0; i < 500 && ::access((scratch + "/" + n + ".tty").c_str(), F_OK) != 0; ++i)
            ::usleep(10000);

    // Scraped every 15 s, every second, every second with bad company.
    const int outputsPort = freePort(), scrapedPort = freePort(), slowPort = freePort(), crowdedPort = freePort();
    std::vector<Reader> readers;
    for (const std::string n : names) {
        const std::string base = scratch + "/" + n;
        // With -n each reader ends by itself after its polls, and that is what ends the sampling
        // loop.
        std::vector<std::string> command{reader, "--serial", base + ".tty", "-n", std::to_string(polls), "-q"};
        if (n == "plain" || n == "file")
            command.insert(command.end(), {"-o", base + ".csv"});
        else
            command.insert(command.end(), {"-f", "influx", "-o", base + ".influx"});
        // The slow reader also writes a metrics file, so its lateness figure covers both ways of
        // exporting at once.
        if (n == "file" || n == "slow")
            command.insert(command.end(), {"--metrics-file", base + ".prom"});
        if (n == "outputs" || n == "scraped" || n == "slow" || n == "crowded") {
            const int port = n == "outputs"   ? outputsPort
                             : n == "scraped" ? scrapedPort
                             : n == "slow"    ? slowPort
                                              : crowdedPort;
            command.insert(command.end(), {"--metrics", std::to_string(port)});
            for (const std::string &w : words(extra))
                command.push_back(w);
        }
        // The debug rule makes the reader log each poll's due time and start, which lateness()
        // reads from this file afterwards.
        readers.push_back({n, spawn(command, "/dev/null", base + ".log", {"QT_LOGGING_RULES=taravox.read.debug=true"}),
                           0, 0, 0, base + ".log"});
    }

    std::atomic<bool> stop{false};
    std::atomic<int> slowDropped{0}, silentDropped{0};
    std::atomic<int> crowdDropped{0};
    std::vector<double> scrapesOutputs, scrapesScraped, scrapesSlow, scrapesCrowded;
    int outputsFd = -1, scrapedFd = -1, slowFd = -1, crowdedFd = -1;
    int failedScrapes = 0, failedCrowded = 0;
    // The slow and the silent client share the slow reader's port. std::thread copies its
    // arguments, so the flag and the counters have to go through std::cref and std::ref to stay
    // shared.
    std::thread slow(slowClient, slowPort, std::cref(stop), std::ref(slowDropped));
    std::thread silent(silentClient, slowPort, std::cref(stop), std::ref(silentDropped), 100000);
    std::vector<std::thread> crowd;
    for (int i = 0; i < 72; ++i)
        crowd.emplace_back(silentClient, crowdedPort, std::cref(stop), std::ref(crowdDropped), i < 32 ? 300000 : 0);

    // Scrapes once a second from the start; samples once settled.
    const std::int64_t started = nowNs();
    // The first scrape is due one second after the start; t0 and t1 stay 0 until the first sample
    // is taken.
    std::int64_t nextScrape = started + 1000000000, t0 = 0, t1 = 0;
    int scrapeRound = 0;
    bool sampling = false;
    for (;;) {
        const std::int64_t now = nowNs();
        // The loop stops as soon as one reader has ended, so the measured stretch is one in which
        // they all ran side by side.
        bool allRunning = true;
        for (const Reader &r : readers)
            allRunning = allRunning && r.child.running();
        if (!allRunning)
            break;
        if (now >= nextScrape) {
            struct Target {
                int port;
                int *fd;
                std::vector<double> *times;
                bool due;
                int *failed;
            };
            // The outputs reader is due in rounds 0, 15, 30 and so on, the others in every round.
            // The scrapes run one after another on this thread, each with its own kept descriptor.
            for (const Target &t : {Target{outputsPort, &outputsFd, &scrapesOutputs, scrapeRound % 15 == 0, &failedScrapes},
                                    Target{scrapedPort, &scrapedFd, &scrapesScraped, true, &failedScrapes},
                                    Target{slowPort, &slowFd, &scrapesSlow, true, &failedScrapes},
                                    Target{crowdedPort, &crowdedFd, &scrapesCrowded, true, &failedCrowded}}) {
                if (!t.due)
                    continue;
                const double ms = scrape(t.port, *t.fd);
                // A failure counts only if all readers still run at that moment, since a reader
                // that has made its last poll cannot answer. The bool adds 0 or 1.
                if (ms >= 0)
                    t.times->push_back(ms);
                else
                    *t.failed += std::all_of(readers.begin(), readers.end(),
                                             [](const Reader &r) { return r.child.running(); });
            }
            ++scrapeRound;
            // Advances from the planned time and not from now, so a slow scrape does not shift the
            // later rounds.
            nextScrape += 1000000000;
        }
        if (now - started >= std::int64_t(settleS) * 1000000000) {
            for (Reader &r : readers) {
                // The first sample sets cpu0 and cpu1 alike, later ones move only cpu1; t0 and t1
                // follow the same pattern. With 5 s of settling, t0 stays at about 5 s while t1
                // follows the loop.
                const std::int64_t c = cpuNs(r.child.pid);
                (sampling ? r.cpu1 : r.cpu0) = c;
                r.cpu1 = c;
                r.peak = std::max(r.peak, peakKiB(r.child.pid));
            }
            (sampling ? t1 : t0) = now;
            t1 = now;
            sampling = true;
        }
        ::usleep(100000);
    }
    // Must come before the joins, as the client threads loop until they see it.
    stop = true;
    for (int fd : {outputsFd, scrapedFd, slowFd, crowdedFd})
        if (fd >= 0)
            ::close(fd);
    slow.join();
    silent.join();
    for (std::thread &t : crowd)
        t.join();
    // The remaining readers may still have polls to make, so this waits for them before the
    // simulators they read from are stopped. For a reader already reaped by running(), waitpid
    // returns at once.
    for (Reader &r : readers)
        ::waitpid(r.child.pid, nullptr, 0);
    for (Child &s : sims) {
        ::kill(s.pid, SIGTERM);
        ::waitpid(s.pid, nullptr, 0);
    }
    // Two samples at different times are needed, or the division by the seconds between them would
    // have no meaning.
    if (!sampling || t1 <= t0)
        fail("the readers ended before the settling was over");

    const double seconds = double(t1 - t0) / 1e9;
    // Microseconds of CPU per second of run, which is the cost per poll as long as a reader polls
    // once a second. 30 000 000 ns over 100 s gives 300 µs.
    const auto perPoll = [&](const Reader &r) { return double(r.cpu1 - r.cpu0) / 1e3 / seconds; };
    const Reader &plain = readers[0], &outputs = readers[1], &scraped = readers[2], &file = readers[3];
    std::vector<std::vector<double>> late;
    for (const Reader &r : readers) {
        late.push_back(lateness(r.log));
        note("outputs, %s: %zu polls logged; CPU %.0f µs per poll over %.0f s; VmHWM %.1f MiB; start after due p50 "
             "%.3f ms, p99 %.3f ms, max %.3f ms",
             r.name.c_str(), late.back().size(), perPoll(r), seconds, double(r.peak) / 1024,
             percentile(late.back(), 50), percentile(late.back(), 99), percentile(late.back(), 100));
        // A missing or extra poll line would make the percentiles describe a different run from
        // the one asked for, so the benchmark gives up before printing any result row.
        if (late.back().size() != std::size_t(polls))
            fail("reader " + r.name + " did not make all its polls; see " + r.log);
    }
    note("outputs: %zu scrapes of the outputs reader p50 %.2f ms; scraped every second: p50 %.2f ms, p99 %.2f ms; "
         "with the bad clients p50 %.2f ms, p99 %.2f ms, max %.2f ms; %d failed while the readers ran; the slow client was dropped %d times, the silent "
         "one %d times; extra arguments: '%s'",
         scrapesOutputs.size(), percentile(scrapesOutputs, 50), percentile(scrapesScraped, 50),
         percentile(scrapesScraped, 99), percentile(scrapesSlow, 50), percentile(scrapesSlow, 99), percentile(scrapesSlow, 100), failedScrapes,
         slowDropped.load(), silentDropped.load(), extra.c_str());

    note("outputs: crowded: %zu scrapes answered, %d failed while the readers ran, p50 %.2f ms, max %.2f ms; the "
         "idle clients were dropped %d times",
         scrapesCrowded.size(), failedCrowded, percentile(scrapesCrowded, 50), percentile(scrapesCrowded, 100),
         crowdDropped.load());

    const std::string with = "influx rows, --metrics scraped every 15 s" + (extra.empty() ? "" : ", " + extra);
    row("reader with outputs (" + with + "): CPU per poll, all threads, " + std::to_string(polls) + " polls",
        fmt("%.0f µs", perPoll(outputs)), fmt("plain CSV reader beside it: %.0f µs", perPoll(plain)),
        fmt("%.2f×", perPoll(outputs) / perPoll(plain)), "≤ 1.5×",
        bench::verdict(perPoll(outputs) <= 1.5 * perPoll(plain)));
    row("reader with outputs scraped every second: CPU per poll", fmt("%.0f µs", perPoll(scraped)),
        fmt("plain CSV reader: %.0f µs", perPoll(plain)), fmt("%.2f×", perPoll(scraped) / perPoll(plain)), "report",
        "reported");
    row("reader with --metrics-file (a new file renamed into place each poll): CPU per poll",
        fmt("%.0f µs", perPoll(file)), fmt("plain CSV reader: %.0f µs", perPoll(plain)),
        fmt("%.2f×", perPoll(file) / perPoll(plain)), "report", "reported");
    // The peaks are in KiB, so the bound of 8 MiB is written as 8 * 1024 and the figures are
    // divided by 1024 for printing.
    row("reader with outputs: peak RSS", fmt("%.1f MiB", double(outputs.peak) / 1024),
        fmt("plain CSV reader: %.1f MiB", double(plain.peak) / 1024),
        fmt("%+.1f MiB", double(outputs.peak - plain.peak) / 1024), "≤ +8 MiB",
        bench::verdict(outputs.peak - plain.peak <= 8 * 1024));
    // late[4] is the slow reader and late[0] the plain one, in the order of names.
    const double p99 = percentile(late[4], 99);
    row("reader with outputs and --metrics-file, scraped every second, a slow and a silent client all along: poll "
        "start after its time",
        fmt("p99 %.2f ms, max %.2f ms", p99, percentile(late[4], 100)),
        fmt("plain reader: p99 %.2f ms, max %.2f ms", percentile(late[0], 99), percentile(late[0], 100)),
        fmt("p99 %+.2f ms", p99 - percentile(late[0], 99)), "p99 ≤ 10 ms", bench::verdict(p99 <= 10));
    const Reader &crowded = readers[5];
    // CPU seconds per second of run, so 0.05 is 5 % of one core.
    const double crowdedShare = double(crowded.cpu1 - crowded.cpu0) / 1e9 / seconds;
    // 57 answered and 3 failed give 0.95. With no scrape counted at all, 0 / 0 is NaN, and the
    // comparison with 0.9 below is then false.
    const double answeredShare = double(scrapesCrowded.size()) / double(scrapesCrowded.size() + std::size_t(failedCrowded));
    // Dividing nanoseconds by 1e7 gives percent directly, as 1e9 for seconds and a factor of 100
    // combine: 15 000 000 ns per second is 1.5 %.
    row("reader with outputs scraped every second while 72 idle clients crowd it (32 back 0.3 s after each drop, "
        "40 at once): scrapes answered, CPU",
        fmt("%.0f", double(scrapesCrowded.size())) + fmt(" of %.0f answered", double(scrapesCrowded.size()) + failedCrowded)
            + fmt("; %.2f %% of a core", 100 * crowdedShare),
        fmt("scraped alone: %.2f %% of a core", double(scraped.cpu1 - scraped.cpu0) / 1e7 / seconds),
        fmt("%.0f %% answered", 100 * answeredShare), "≥ 90 % answered, < 5 % of a core",
        bench::verdict(answeredShare >= 0.9 && crowdedShare < 0.05));
    return 0;
}
