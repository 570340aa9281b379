#include "service_notifier.h"

#include <systemd/sd-daemon.h>

#include <QByteArray>

#include <dlfcn.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace recorder {

namespace {

bool underServiceManager()
{
    static const bool set = qEnvironmentVariableIsSet("NOTIFY_SOCKET");
    return set;
}

// libsystemd, loaded only under a service manager: outside one the reader
// does without it, and without the libraries it brings (about 0.8 MiB of a
// run's memory).
struct Systemd {
    decltype(&::sd_notify) notify = nullptr;
    decltype(&::sd_watchdog_enabled) watchdogEnabled = nullptr;

    static const Systemd &instance()
    {
        static const Systemd loaded = load();
        return loaded;
    }

private:
    static Systemd load()
    {
        Systemd systemd;
        if (!underServiceManager())
            return systemd;
        void *library = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!library) {
            qWarning("cannot load libsystemd, so systemd is not told how the run goes: %s", ::dlerror());
            return systemd;
        }
        systemd.notify = reinterpret_cast<decltype(&::sd_notify)>(::dlsym(library, "sd_notify"));
        systemd.watchdogEnabled =
            reinterpret_cast<decltype(&::sd_watchdog_enabled)>(::dlsym(library, "sd_watchdog_enabled"));
        return systemd;
    }
};

// The messages go out on a thread of their own: sd_notify() sends on a
// blocking socket, and a service manager that stops reading it for a while
// would otherwise stop the polls with it. A status (with its ping) that has
// not gone out yet when the next comes is superseded by it, and a ping adds
// nothing to one still waiting; READY=1 and STOPPING=1 always go, in order.
class Sender {
public:
    static Sender &instance()
    {
        static Sender *sender = new Sender;   // never destroyed: the thread may be stuck in a send at exit
        return *sender;
    }

    enum class Kind { Always, Status, Ping };

    void send(QByteArray state, Kind kind)
    {
        std::lock_guard lock(mutex_);
        const bool waiting = !queue_.empty() && queue_.back().second != Kind::Always;
        if (waiting && kind == Kind::Ping)
            return;
        if (waiting && kind == Kind::Status)
            queue_.back() = {std::move(state), kind};
        else
            queue_.emplace_back(std::move(state), kind);
        changed_.notify_one();
    }

    // Waits a little for what is queued (STOPPING=1 at the end) to go out.
    void flush(std::chrono::milliseconds atMost)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, atMost, [this] { return queue_.empty() && !sending_; });
    }

private:
    Sender()
    {
        std::thread([this] { run(); }).detach();
    }

    void run()
    {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        std::unique_lock lock(mutex_);
        for (;;) {
            changed_.wait(lock, [this] { return !queue_.empty(); });
            const QByteArray state = std::move(queue_.front().first);
            queue_.pop_front();
            sending_ = true;
            lock.unlock();
            if (const auto notify = Systemd::instance().notify)
                notify(0, state.constData());
            lock.lock();
            sending_ = false;
            changed_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::pair<QByteArray, Kind>> queue_;
    bool sending_ = false;
};

void notify(const QString &state, Sender::Kind kind = Sender::Kind::Always)
{
    if (underServiceManager())
        Sender::instance().send(state.toUtf8(), kind);
}

}  // namespace

ServiceNotifier::ServiceNotifier(std::chrono::milliseconds interval, QObject *parent)
    : QObject(parent), interval_(interval)
{
    uint64_t usec = 0;
    const auto watchdogEnabled = Systemd::instance().watchdogEnabled;
    if (watchdogEnabled && watchdogEnabled(0, &usec) > 0 && usec > 0)
        watchdog_ = std::chrono::microseconds(usec);
    if (!needsKeepAlive())
        return;
    // It runs on the same event loop as the polls, so a loop that hangs
    // starves it.
    const auto half = std::chrono::duration_cast<std::chrono::milliseconds>(watchdog_ / 2);
    keepAliveTimer_.setInterval(std::max(half, std::chrono::milliseconds(1)));
    connect(&keepAliveTimer_, &QTimer::timeout, this, &ServiceNotifier::keepAlive);
}

void ServiceNotifier::pollingBegan()
{
    if (std::exchange(ready_, true))
        return;
    lastPoll_ = std::chrono::steady_clock::now();
    notify(QStringLiteral("READY=1"));
    if (needsKeepAlive())
        keepAliveTimer_.start();
}

// A poll feeds the watchdog itself, so polls that come at least twice a
// period, each at most a second late, need nothing in between: at the
// packaged unit's 20 s and one poll a second, nothing wakes for it.
bool ServiceNotifier::needsKeepAlive() const
{
    return isWatched() && interval_ + std::chrono::seconds(1) > watchdog_ / 2;
}

void ServiceNotifier::polled(const QString &reading, QDate utcDate)
{
    lastPoll_ = std::chrono::steady_clock::now();
    if (utcDate != today_) {
        today_ = utcDate;
        rowsToday_ = 0;
    }
    ++rowsToday_;
    // Outside systemd the status line is never made: nothing reads it.
    if (underServiceManager())
        notify(QStringLiteral("STATUS=%1\nWATCHDOG=1").arg(statusText(reading)), Sender::Kind::Status);
}

void ServiceNotifier::stopping()
{
    if (std::exchange(stopping_, true))
        return;
    keepAliveTimer_.stop();
    notify(QStringLiteral("STOPPING=1"));
    if (underServiceManager())
        Sender::instance().flush(std::chrono::milliseconds(200));
}

QString ServiceNotifier::statusText(const QString &reading) const
{
    return QStringLiteral("last %1, %2 %3 today")
        .arg(reading)
        .arg(rowsToday_)
        .arg(rowsToday_ == 1 ? QStringLiteral("row") : QStringLiteral("rows"));
}

void ServiceNotifier::keepAlive()
{
    // Only while the polls keep coming: a poll is due every interval and
    // takes at most a second, so one missing for longer means the loop runs
    // but the polls have stopped, which is what the watchdog is there for.
    const auto sinceLastPoll = std::chrono::steady_clock::now() - lastPoll_;
    if (sinceLastPoll <= interval_ + std::chrono::seconds(2))
        notify(QStringLiteral("WATCHDOG=1"), Sender::Kind::Ping);
}

}  // namespace recorder
