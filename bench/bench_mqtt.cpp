// What publishing to a broker costs the reader: readers side by side in one
// run, each on its own simulated serial counter, one without --mqtt, one
// publishing to a broker that is up, one to a broker that is stopped for
// most of the run and started again, one to a broker that is frozen
// (SIGSTOP: the connection stays open, nothing is read). For each: how late
// each poll started against its slot, the CPU per poll and the peak RSS.
// How long SIGTERM takes to end a reader whose broker's network does not
// answer, and what a broker that floods it with one huge packet makes it
// hold. Then how the bound on the kept rows grows: memory per row and the cost of
// keeping and handing over rows, for 1 000 to 86 400 of them; and the floor
// under any client: one row's PUBLISH and PUBACK through the kernel.
//
//   taravox_bench_mqtt --reader PATH [--seconds N]
#include "bench_support.h"
#include "outbox.h"
#include "serial_counter_sim.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

class Broker {
public:
    Broker(const QString &folder, const char *name) : config_(QDir(folder).filePath(QString::fromLatin1(name)))
    {
        port_ = loopback::freePort();
        QFile f(config_);
        if (f.open(QIODevice::WriteOnly))
            f.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n%2")
                        .arg(port_)
                        .arg(::geteuid() == 0 ? QStringLiteral("user root\n") : QString())
                        .toUtf8());
    }
    ~Broker() { stop(); }
    void start()
    {
        process_.start(QStringLiteral("mosquitto"), {QStringLiteral("-c"), config_});
        process_.waitForStarted();
        QThread::msleep(300);
    }
    void stop()
    {
        if (process_.state() == QProcess::NotRunning)
            return;
        ::kill(pid_t(process_.processId()), SIGCONT);
        process_.terminate();
        process_.waitForFinished(5000);
    }
    void freeze() { ::kill(pid_t(process_.processId()), SIGSTOP); }
    int port() const { return port_; }

private:
    QString config_;
    int port_;
    QProcess process_;
};

struct Reader {
    QString name;
    std::unique_ptr<serial_sim::SerialCounterSim> sim = std::make_unique<serial_sim::SerialCounterSim>();
    QProcess process;
    double cpuSeconds = 0, peakMiB = 0;
    std::vector<double> lateMs;
    qint64 rows = 0;

    void start(const QString &program, const QStringList &more)
    {
        sim->setReading({250, 0x30, 0x39});
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("taravox.read.debug=true"));
        process.setProcessEnvironment(env);
        process.start(program, QStringList{QStringLiteral("--serial"), QString::fromStdString(sim->slavePath()),
                                           QStringLiteral("-f"), QStringLiteral("jsonl")}
                                   + more);
        process.waitForStarted();
    }
    // Just before the end: what the process used, from /proc. The CPU time
    // of every thread in nanoseconds (schedstat), since a few dozen polls
    // take less than the clock ticks of /proc/PID/stat can tell apart.
    void measure()
    {
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(process.processId()));
        cpuSeconds = 0;
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile schedstat(tasks.filePath(task + QStringLiteral("/schedstat")));
            if (schedstat.open(QIODevice::ReadOnly))
                cpuSeconds += schedstat.readAll().split(' ').value(0).toDouble() / 1e9;
        }
        QFile status(QStringLiteral("/proc/%1/status").arg(process.processId()));
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray &l : status.readAll().split('\n'))
                if (l.startsWith("VmHWM:"))
                    peakMiB = l.mid(6).trimmed().split(' ').value(0).toDouble() / 1024;
    }
    void end()
    {
        process.terminate();
        process.waitForFinished(10000);
        rows = process.readAllStandardOutput().count('\n');
        static const QRegularExpression late(QStringLiteral("started (-?[0-9.]+) ms after"));
        for (const QByteArray &l : process.readAllStandardError().split('\n')) {
            const QRegularExpressionMatch m = late.match(QString::fromLatin1(l));
            // The first poll runs as the link becomes ready, not on a timer.
            if (m.hasMatch() && !l.contains("poll 0 "))
                lateMs.push_back(m.captured(1).toDouble());
        }
    }
};

void runReaders(const QString &program, int seconds)
{
    QTemporaryDir dir;
    Broker up(dir.path(), "up.conf"), away(dir.path(), "away.conf"), frozen(dir.path(), "frozen.conf");
    up.start();
    away.start();
    frozen.start();
    const auto url = [](const Broker &b) { return QStringLiteral("mqtt://127.0.0.1:%1/bench/counter").arg(b.port()); };

    std::vector<std::unique_ptr<Reader>> readers;
    const auto add = [&](const char *name, const QStringList &more) {
        auto r = std::make_unique<Reader>();
        r->name = QString::fromLatin1(name);
        r->start(program, more);
        readers.push_back(std::move(r));
    };
    add("no --mqtt", {});
    add("--mqtt, broker up", {QStringLiteral("--mqtt"), url(up)});
    add("--mqtt, broker stopped and started", {QStringLiteral("--mqtt"), url(away)});
    add("--mqtt, broker frozen (SIGSTOP)", {QStringLiteral("--mqtt"), url(frozen)});

    // Stopped from the 3rd second to two thirds of the run, then back with
    // the rows kept meanwhile; frozen from the 3rd second to the end.
    QThread::sleep(3);
    away.stop();
    frozen.freeze();
    QThread::sleep(unsigned(std::max(1, seconds * 2 / 3 - 3)));
    away.start();
    QThread::sleep(unsigned(std::max(1, seconds - seconds * 2 / 3)));
    for (auto &r : readers)
        r->measure();
    for (auto &r : readers)
        r->end();

    const Reader &reference = *readers.front();
    const auto cpuPerPoll = [](const Reader &r) { return r.cpuSeconds * 1000 / double(std::max<qint64>(1, r.rows)); };
    const auto lateness = [](const Reader &r) {
        return QStringLiteral("p50 %1 ms, p99 %2 ms, max %3 ms (%4 polls)")
            .arg(bench::percentile(r.lateMs, 50), 0, 'f', 2)
            .arg(bench::percentile(r.lateMs, 99), 0, 'f', 2)
            .arg(bench::percentile(r.lateMs, 100), 0, 'f', 2)
            .arg(r.lateMs.size());
    };
    const auto verdict = [](bool ok) { return ok ? "ok" : "over"; };
    for (std::size_t i = 1; i < readers.size(); ++i) {
        const Reader &r = *readers[i];
        const double p99 = bench::percentile(r.lateMs, 99), refP99 = bench::percentile(reference.lateMs, 99);
        std::printf("| mqtt: poll start lateness, %s | %s | no --mqtt: %s | p99 %+.2f ms | p99 within 10 ms | %s |\n",
                    qPrintable(r.name), qPrintable(lateness(r)), qPrintable(lateness(reference)), p99 - refP99,
                    verdict(p99 <= 10));
        const double cpu = cpuPerPoll(r), refCpu = cpuPerPoll(reference);
        std::printf("| mqtt: CPU per poll, %s | %.3f ms | no --mqtt: %.3f ms | %.2fx | at most 1.5x | %s |\n",
                    qPrintable(r.name), cpu, refCpu, refCpu > 0 ? cpu / refCpu : 0.0,
                    verdict(refCpu > 0 && cpu <= 1.5 * refCpu));
        std::printf("| mqtt: peak RSS, %s | %.1f MiB | no --mqtt: %.1f MiB | %+.1f MiB | at most +8 MiB | %s |\n",
                    qPrintable(r.name), r.peakMiB, reference.peakMiB, r.peakMiB - reference.peakMiB,
                    verdict(r.peakMiB - reference.peakMiB <= 8));
    }
}

// A broker that answers CONNECT and then announces the largest PUBLISH MQTT
// has (256 MiB), sending its bytes at `bytesPerSecond` (0: as fast as the
// socket takes them) until the client closes; then the next connection.
class FloodingBroker {
public:
    explicit FloodingBroker(qint64 bytesPerSecond) : rate_(bytesPerSecond)
    {
        listener_ = loopback::listening(8, port_);
        thread_ = std::thread([this] { serve(); });
    }
    ~FloodingBroker()
    {
        stopping_ = true;
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int port() const { return port_; }
    int connections() const { return connections_; }
    qint64 mostSentOnOne() const { return mostSent_; }

private:
    void serve()
    {
        while (!stopping_) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            ++connections_;
            char connect[512];
            if (::recv(fd, connect, sizeof connect, 0) > 0) {
                const QByteArray head("\x20\x02\x00\x00\x30\xff\xff\xff\x7f", 9);
                ::send(fd, head.constData(), size_t(head.size()), MSG_NOSIGNAL);
                flood(fd);
            }
            ::close(fd);
        }
    }
    // A chunk every 20 ms at the rate asked for, or back to back.
    void flood(int fd)
    {
        const QByteArray chunk(int(rate_ > 0 ? std::clamp<qint64>(rate_ / 50, 1, 16384) : 16384), 'x');
        qint64 sent = 0;
        while (!stopping_) {
            const ssize_t n = ::send(fd, chunk.constData(), size_t(chunk.size()), MSG_NOSIGNAL);
            if (n <= 0)
                break;
            sent += n;
            mostSent_ = std::max<qint64>(mostSent_, sent);
            if (rate_ > 0)
                QThread::msleep(20);
        }
    }

    qint64 rate_;
    int listener_ = -1, port_ = 0;
    std::atomic<bool> stopping_ = false;
    std::atomic<int> connections_ = 0;
    std::atomic<qint64> mostSent_ = 0;
    std::thread thread_;
};

// Milliseconds from SIGTERM to the reader's exit, after `warmMs` of running.
double endAfterSignal(const QString &program, const QStringList &more, const QStringList &wrapper = {})
{
    Reader r;
    r.sim->setReading({250, 0x30, 0x39});
    QStringList command = wrapper;
    command << program << QStringLiteral("--serial") << QString::fromStdString(r.sim->slavePath())
            << QStringLiteral("-f") << QStringLiteral("jsonl") << more;
    r.process.start(command.takeFirst(), command);
    r.process.waitForStarted();
    QThread::msleep(3000);
    const std::int64_t t0 = bench::nowNs();
    ::kill(pid_t(r.process.processId()), SIGTERM);
    r.process.waitForFinished(180000);
    return double(bench::nowNs() - t0) / 1e6;
}

// How long the end of a run waits on a network that does not answer, against
// a reader without --mqtt.
void endTimes(const QString &program, int runs)
{
    QTemporaryDir dir;
    Broker frozen(dir.path(), "frozen-end.conf");
    frozen.start();
    frozen.freeze();
    loopback::DroppingPort dropping;
    FloodingBroker silentFlood(1024);   // CONNACK and then 1 KiB a second: it never finishes the packet
    const auto url = [](int port, const char *host = "127.0.0.1") {
        return QStringList{QStringLiteral("--mqtt"), QStringLiteral("mqtt://%1:%2/bench/counter").arg(QLatin1String(host)).arg(port)};
    };
    struct Case {
        const char *name;
        QStringList more, wrapper;
    };
    std::vector<Case> cases{{"a host that drops SYNs", url(dropping.port()), {}},
                            {"a broker frozen (SIGSTOP) before the start: no CONNACK", url(frozen.port()), {}},
                            {"a broker that trickles a huge packet", url(silentFlood.port()), {}}};
    const QString fifo = dir.filePath(QStringLiteral("hosts"));
    if (::geteuid() == 0 && ::mkfifo(QFile::encodeName(fifo).constData(), 0600) == 0)
        cases.push_back({"a name lookup that never returns", url(1883, "broker.lab.test"),
                         {QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("--propagation"),
                          QStringLiteral("private"), QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("mount --bind \"$0\" /etc/hosts && exec \"$@\""), fifo}});
    std::vector<double> reference;
    for (int i = 0; i < runs; ++i)
        reference.push_back(endAfterSignal(program, {}));
    for (const Case &c : cases) {
        std::vector<double> took;
        for (int i = 0; i < runs; ++i)
            took.push_back(endAfterSignal(program, c.more, c.wrapper));
        const double worst = bench::percentile(took, 100);
        std::printf("| mqtt: SIGTERM to exit, %s | median %.0f ms, max %.0f ms (%d runs) | no --mqtt: median %.0f "
                    "ms | %+.0f ms | at most 1 s | %s |\n",
                    c.name, bench::median(took), worst, runs, bench::median(reference),
                    bench::median(took) - bench::median(reference), worst <= 1000 ? "met" : "over");
    }
}

// What a broker that announces a 256 MiB packet can make the reader hold,
// trickled and as fast as loopback goes, against a reader without --mqtt.
void floodedMemory(const QString &program, int seconds)
{
    FloodingBroker trickled(800 * 1024), flat(0);
    std::vector<std::unique_ptr<Reader>> readers;
    for (const int port : {0, trickled.port(), flat.port()}) {
        auto r = std::make_unique<Reader>();
        r->start(program, port == 0 ? QStringList{}
                                    : QStringList{QStringLiteral("--mqtt"),
                                                  QStringLiteral("mqtt://127.0.0.1:%1/bench/counter").arg(port)});
        readers.push_back(std::move(r));
    }
    QThread::sleep(unsigned(seconds));
    for (auto &r : readers)
        r->measure();
    for (auto &r : readers)
        r->end();
    const double reference = readers[0]->peakMiB;
    const struct {
        const char *name;
        const FloodingBroker &broker;
        const Reader &reader;
    } rows[] = {{"trickled at 800 KiB/s", trickled, *readers[1]}, {"as fast as loopback takes it", flat, *readers[2]}};
    for (const auto &row : rows)
        std::printf("| mqtt: peak RSS, a broker announcing a 256 MiB PUBLISH %s, %d s | %.1f MiB; %d connections, "
                    "at most %.1f MiB sent on one before the reader closed it | no --mqtt: %.1f MiB | %+.1f MiB | "
                    "at most +8 MiB | %s |\n",
                    row.name, seconds, row.reader.peakMiB, row.broker.connections(),
                    double(row.broker.mostSentOnOne()) / 1048576, reference, row.reader.peakMiB - reference,
                    row.reader.peakMiB - reference <= 8 ? "met" : "over");
}

// A healthy counter's reading, as the simulated counters give it.
rows::Row sampleRow()
{
    rows::Row row;
    row.status = rows::Status::Ok;
    row.frequencyHz = 49380;
    row.record = {250, 0x30, 0x39};
    row.time = QDateTime::fromMSecsSinceEpoch(1767000000000, Qt::UTC);
    return row;
}

QByteArray mqttPacket(char command, const QByteArray &body)
{
    QByteArray packet(1, command);
    for (qsizetype n = body.size();;) {
        const char digit = char(n % 128);
        n /= 128;
        packet += char(digit | (n > 0 ? 0x80 : 0));
        if (n == 0)
            break;
    }
    return packet + body;
}

QByteArray mqttString(const QByteArray &s)
{
    return QByteArray(1, char(s.size() >> 8)) + char(s.size() & 0xff) + s;
}

// The floor under any client: what one row's PUBLISH costs the thread that
// writes it to a broker's socket on loopback, and what reading its PUBACK
// costs, by the thread's own CPU clock around each call. Once after a
// second in which nothing was sent, as the reader sends a row a second, and
// once a millisecond apart, with the kernel's paths still warm.
void publishFloor(int samples)
{
    QTemporaryDir dir;
    Broker broker(dir.path(), "floor.conf");
    broker.start();
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(quint16(broker.port()));
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char answer[64];
    const QByteArray connect =
        mqttPacket(0x10, mqttString("MQTT") + QByteArray("\x04\x02\x00\x3c", 4) + mqttString("taravox-bench-floor"));
    if (::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0
        || ::write(fd, connect.constData(), size_t(connect.size())) != connect.size() || ::read(fd, answer, 4) != 4) {
        std::fprintf(stderr, "taravox_bench_mqtt: cannot reach the broker for the floor\n");
        ::close(fd);
        return;
    }
    QByteArray row = rows::formatRow(rows::RowFormat::JsonLines, sampleRow());
    row.chop(1);   // the message is the object, without the line's end
    int mid = 0;
    const auto measure = [&](int pauseMs, std::vector<double> &sendUs, std::vector<double> &ackUs) {
        for (int i = 0; i < samples; ++i) {
            ++mid;
            const QByteArray publish = mqttPacket(
                0x33, mqttString("bench/floor") + char((mid >> 8) & 0xff) + char(mid & 0xff) + row);
            QThread::msleep(unsigned(pauseMs));
            const std::int64_t t0 = bench::threadCpuNs();
            const ssize_t sent = ::send(fd, publish.constData(), size_t(publish.size()), 0);
            const std::int64_t t1 = bench::threadCpuNs();
            QThread::msleep(5);   // the answer is there by now: only its reading is counted
            const std::int64_t t2 = bench::threadCpuNs();
            const ssize_t got = ::recv(fd, answer, 4, 0);
            const std::int64_t t3 = bench::threadCpuNs();
            if (sent != publish.size() || got != 4)
                return;
            sendUs.push_back(double(t1 - t0) / 1000);
            ackUs.push_back(double(t3 - t2) / 1000);
        }
    };
    std::vector<double> coldSend, coldAck, warmSend, warmAck;
    measure(1000, coldSend, coldAck);
    measure(1, warmSend, warmAck);
    ::close(fd);
    const double cold = bench::median(coldSend), warm = bench::median(warmSend);
    std::printf("| mqtt: the floor: one row's PUBLISH written to the broker's socket on loopback, a second after the "
                "last | %.1f µs of CPU (p10 %.1f, p90 %.1f); reading its PUBACK %.1f µs (%zu rows) | the same a "
                "millisecond apart: %.1f µs; PUBACK %.1f µs | %.1fx | report | reported |\n",
                cold, bench::percentile(coldSend, 10), bench::percentile(coldSend, 90), bench::median(coldAck),
                coldSend.size(), warm, bench::median(warmAck), warm > 0 ? cold / warm : 0.0);
}

// Heap in use, from the allocator: what the kept rows take.
double heapBytes()
{
    const struct mallinfo2 m = mallinfo2();
    return double(m.uordblks + m.hblkhd);
}

void outboxGrowth()
{
    for (const std::size_t n : {std::size_t(1000), std::size_t(10000), std::size_t(86400)}) {
        rows::Row row = sampleRow();
        const double before = heapBytes();
        auto outbox = std::make_unique<mqtt::Outbox>();
        const std::int64_t t0 = bench::nowNs();
        for (std::size_t i = 0; i < n; ++i) {
            row.time = QDateTime::fromMSecsSinceEpoch(1767000000000 + qint64(i) * 1000, Qt::UTC);
            outbox->add(row);
        }
        const std::int64_t t1 = bench::nowNs();
        const double bytes = heapBytes() - before;
        // Handing over as after an outage: each row formatted, sent, acknowledged.
        int mid = 0;
        qsizetype formatted = 0;
        while (outbox->canSend()) {
            formatted += rows::formatRow(rows::RowFormat::JsonLines, outbox->next()).size();
            outbox->sent(++mid);
            outbox->acknowledged(mid);
        }
        const std::int64_t t2 = bench::nowNs();
        std::printf("| mqtt: %zu rows kept while the broker is away | %.2f MiB of heap, %.0f bytes per row | keeping "
                    "%.0f ns per row; handing over %.0f ns per row (%lld bytes of JSON) | linear in the rows | bound "
                    "86 400 rows | %s |\n",
                    n, bytes / 1048576, bytes / double(n), double(t1 - t0) / double(n), double(t2 - t1) / double(n),
                    static_cast<long long>(formatted), n <= mqtt::Outbox::DefaultCapacity ? "ok" : "over");
    }
}

}  // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QString program;
    int seconds = 60;
    const QStringList args = app.arguments();
    for (qsizetype i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--reader"))
            program = args[i + 1];
        else if (args[i] == QLatin1String("--seconds"))
            seconds = std::max(10, args[i + 1].toInt());
    }
    if (program.isEmpty()) {
        std::fprintf(stderr, "usage: taravox_bench_mqtt --reader PATH [--seconds N]\n");
        return 2;
    }
    outboxGrowth();
    publishFloor(std::clamp(seconds / 6, 5, 20));
    endTimes(program, std::clamp(seconds / 20, 3, 5));
    floodedMemory(program, std::clamp(seconds / 4, 10, 30));
    runReaders(program, seconds);
    return 0;
}
