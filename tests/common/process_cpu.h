// CPU time of this whole process, all threads, for checks that a program
// does not spin after a fault: such a check runs the event loop for a while
// and compares the CPU taken with the wall time that passed.
#pragma once

#include <QEventLoop>
#include <QTimer>

#include <chrono>

#include <sys/resource.h>

namespace testcommon {

inline std::chrono::microseconds processCpuTime()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto micros = [](const timeval &t) { return std::chrono::seconds(t.tv_sec) + std::chrono::microseconds(t.tv_usec); };
    return micros(usage.ru_utime) + micros(usage.ru_stime);
}

// Runs the event loop for this long (timers fire, notifiers are served) and
// gives the CPU the process took meanwhile.
inline std::chrono::milliseconds cpuWhileRunning(std::chrono::milliseconds wall)
{
    const auto before = processCpuTime();
    QEventLoop loop;
    QTimer::singleShot(wall, &loop, &QEventLoop::quit);
    loop.exec();
    return std::chrono::duration_cast<std::chrono::milliseconds>(processCpuTime() - before);
}

}  // namespace testcommon
