// taravox_read as systemd runs it, with the test standing in for systemd:
// the notifications on a datagram socket of the test's own (NOTIFY_SOCKET,
// WATCHDOG_USEC), and the lines on standard error when it is the journal's
// stream (JOURNAL_STREAM naming fd 2) and when it is not.
#include "counter_list.h"
#include "service_notifier.h"

#include "namespaces_required.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const QString Reader = QStringLiteral(TARAVOX_READ);
const QString UsbSim = QStringLiteral(TARAVOX_USB_SIM);

// The reader under the USB emulator with this environment on top of the
// test's; standard error into `stderrFd` when it is not -1.
class Run {
public:
    Run(const QStringList &simulator, const QStringList &reader, const QStringList &environment, int stderrFd = -1)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char *name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID", "JOURNAL_STREAM"})
            env.remove(QLatin1String(name));
        for (const QString &e : environment)
            env.insert(e.section(QLatin1Char('='), 0, 0), e.section(QLatin1Char('='), 1));
        process_.setProcessEnvironment(env);
        process_.setProgram(UsbSim);
        process_.setArguments(simulator + QStringList{QStringLiteral("--"), Reader} + reader);
        if (stderrFd >= 0) {
            process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            process_.setChildProcessModifier([stderrFd] { ::dup2(stderrFd, STDERR_FILENO); });
        }
    }
    ~Run()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    QProcess &process() { return process_; }

private:
    QProcess process_;
};

// Stands in for systemd's notification socket.
class NotifySocket {
public:
    explicit NotifySocket(const QString &path) : path_(path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(path);
        if (fd_ >= 0 && name.size() < qsizetype(sizeof address.sun_path)) {
            std::memcpy(address.sun_path, name.constData(), std::size_t(name.size()));
            bound_ = ::bind(fd_, reinterpret_cast<const sockaddr *>(&address), sizeof address) == 0;
        }
    }
    ~NotifySocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool isBound() const { return bound_; }
    const QString &path() const { return path_; }
    // Every datagram waiting, one string each.
    void receive(QStringList &messages)
    {
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n < 0)
                return;
            messages << QString::fromUtf8(buffer, n);
        }
    }

private:
    QString path_;
    int fd_ = -1;
    bool bound_ = false;
};

// A loopback port that nothing listens on: one the kernel just gave out.
quint16 closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    quint16 port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0
        && ::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

QStringList lines(const QByteArray &text)
{
    QStringList all = QString::fromUtf8(text).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    all.removeIf([](const QString &l) { return l.startsWith(QLatin1String("taravox_usb_sim:")); });
    return all;
}

}  // namespace

class TestReaderService : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void notifications_data();
    void notifications();
    void rowsOfTheDay_data();
    void rowsOfTheDay();
    void journalPriorities_data();
    void journalPriorities();
    void holders_data();
    void holders();

private:
    QTemporaryDir dir_;
};

void TestReaderService::initTestCase()
{
    QVERIFY(dir_.isValid());
}

void TestReaderService::notifications_data()
{
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("reader");
    QTest::addColumn<QStringList>("environment");   // besides NOTIFY_SOCKET
    QTest::addColumn<QStringList>("statuses");      // the STATUS= of each poll, in order
    // Separate WATCHDOG=1 between the first two polls, at least; -1: none in the whole run.
    QTest::addColumn<int>("keptAlive");

    // Polls every 2 s against a watchdog of 1 s: the keep-alive timer feeds it in between.
    QTest::newRow("a counter, watched") << QStringList() << QStringList{"-n", "3", "-i", "2"}
                                        << QStringList{"WATCHDOG_USEC=1000000"}
                                        << QStringList{"last 49 380 Hz, 1 row today", "last 49 380 Hz, 2 rows today",
                                                       "last 49 380 Hz, 3 rows today"}
                                        << 2;
    // A USB counter not yet plugged in does not hold readiness back.
    QTest::newRow("no counter yet") << QStringList{"--start-unplugged"} << QStringList{"-n", "2"}
                                    << QStringList{"WATCHDOG_USEC=4000000"}
                                    << QStringList{"last no-counter, 1 row today", "last no-counter, 2 rows today"}
                                    << 0;
    QTest::newRow("a silent counter, not watched") << QStringList{"--reply", "never"} << QStringList{"-n", "2", "-i", "2"}
                                                   << QStringList()
                                                   << QStringList{"last no-reply, 1 row today", "last no-reply, 2 rows today"}
                                                   << -1;
    // The watchdog is another process's: this one only feeds it at its polls.
    QTest::newRow("someone else's watchdog") << QStringList() << QStringList{"-n", "2", "-i", "2"}
                                             << QStringList{"WATCHDOG_USEC=1000000", "WATCHDOG_PID=1"}
                                             << QStringList{"last 49 380 Hz, 1 row today", "last 49 380 Hz, 2 rows today"}
                                             << -1;
}

void TestReaderService::notifications()
{
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, reader);
    QFETCH(QStringList, environment);
    QFETCH(QStringList, statuses);
    QFETCH(int, keptAlive);

    // A short name: a socket's path has at most 107 bytes.
    static int runs = 0;
    NotifySocket socket(dir_.filePath(QStringLiteral("n%1").arg(++runs)));
    QVERIFY(socket.isBound());
    Run run(simulator, reader, environment + QStringList{QStringLiteral("NOTIFY_SOCKET=") + socket.path()});
    run.process().start();
    QStringList messages;
    const QDeadlineTimer deadline(30000);
    while (!run.process().waitForFinished(50) && !deadline.hasExpired())
        socket.receive(messages);
    socket.receive(messages);
    QCOMPARE(run.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run.process().exitCode(), 0);

    // READY=1 first and once, STOPPING=1 last, a status after each poll.
    QVERIFY(!messages.isEmpty());
    QCOMPARE(messages.constFirst(), QStringLiteral("READY=1"));
    QCOMPARE(messages.count(QStringLiteral("READY=1")), 1);
    QCOMPARE(messages.constLast(), QStringLiteral("STOPPING=1"));
    QStringList seen;
    for (const QString &m : messages)
        if (m.startsWith(QLatin1String("STATUS=")))
            seen << m;
    QStringList expected;
    for (const QString &s : statuses)
        expected << QStringLiteral("STATUS=%1\nWATCHDOG=1").arg(s);
    QCOMPARE(seen, expected);

    // Two polls 2 s apart under a 1 s watchdog: fed twice more in between.
    const qsizetype firstPoll = messages.indexOf(expected.first()), secondPoll = messages.indexOf(expected.value(1));
    const qsizetype between = messages.mid(firstPoll + 1, secondPoll - firstPoll - 1).count(QStringLiteral("WATCHDOG=1"));
    const QString all = messages.join(QLatin1String(" | "));
    if (keptAlive < 0)
        QVERIFY2(messages.count(QStringLiteral("WATCHDOG=1")) == 0, qPrintable(all));
    else
        QVERIFY2(between >= keptAlive, qPrintable(all));
}

void TestReaderService::rowsOfTheDay_data()
{
    QTest::addColumn<QStringList>("days");   // each row's UTC date
    QTest::addColumn<QList<qint64>>("counts");

    QTest::newRow("one day") << QStringList{"2026-12-31", "2026-12-31", "2026-12-31"} << QList<qint64>{1, 2, 3};
    QTest::newRow("past midnight") << QStringList{"2026-12-31", "2026-12-31", "2027-01-01", "2027-01-01"}
                                   << QList<qint64>{1, 2, 1, 2};
    // A clock set back starts the day's count again too: the count is of the day the rows say.
    QTest::newRow("a clock set back") << QStringList{"2027-01-01", "2026-12-31"} << QList<qint64>{1, 1};
}

void TestReaderService::rowsOfTheDay()
{
    QFETCH(QStringList, days);
    QFETCH(QList<qint64>, counts);

    recorder::ServiceNotifier notifier(std::chrono::seconds(1));   // outside systemd: counts, sends nothing
    QList<qint64> seen;
    for (const QString &day : days) {
        notifier.polled(QStringLiteral("49 380 Hz"), QDate::fromString(day, Qt::ISODate));
        seen << notifier.rowsToday();
    }
    QCOMPARE(seen, counts);
    QCOMPARE(notifier.statusText(QStringLiteral("no-reply")),
             QStringLiteral("last no-reply, %1 %2 today").arg(counts.last()).arg(counts.last() == 1 ? "row" : "rows"));
}

void TestReaderService::journalPriorities_data()
{
    QTest::addColumn<QString>("stream");   // JOURNAL_STREAM: "fd2", "other", "garbage" or "" for unset
    QTest::addColumn<QStringList>("simulator");
    QTest::addColumn<QStringList>("reader");   // BROKER: a closed loopback port's URL
    QTest::addColumn<QStringList>("expected");   // patterns, in order

    const QStringList outAndBack{"--start-unplugged", "--plug-after", "1000", "--unplug-after", "2500",
                                 "--replug-after", "4000"};
    const QStringList readerOutAndBack{"-n", "6", "--mqtt", "BROKER"};
    const QStringList lines{
        "<6>taravox_read: reading the USB counter, writing CSV to standard output",
        "<5>taravox_read: waiting for the USB counter .*",
        "<4>taravox.mqtt: cannot reach the broker .*",
        "<5>taravox_read: found the USB counter at 1-1 .*",
        "<4>taravox.usb: the USB counter at 1-1 .* was pulled out .*",
        "<4>taravox.usb: the USB counter at 1-1 .* is back; reading again",
        "<6>taravox_read: 6 polls, .*",
        "<6>taravox_read: frequency_hz over .*",
        "<6>taravox_read: published 0 rows to .*",
    };
    QStringList plain = lines;
    plain.replaceInStrings(QRegularExpression(QStringLiteral("^<[0-9]>")), QString());

    QTest::newRow("the journal") << "fd2" << outAndBack << readerOutAndBack << lines;
    QTest::newRow("not the journal") << "" << outAndBack << readerOutAndBack << plain;
    // Standard error redirected away from the journal: the stream no longer matches fd 2.
    QTest::newRow("the journal's stream, elsewhere") << "other" << outAndBack << readerOutAndBack << plain;
    QTest::newRow("garbage") << "garbage" << outAndBack << readerOutAndBack << plain;
    QTest::newRow("an error") << "fd2" << QStringList() << QStringList{"--serial", "REGULAR"}
                              << QStringList{"<3>taravox_read: REGULAR is a regular file, not a serial port: .*"};
    QTest::newRow("a usage error") << "fd2" << QStringList() << QStringList{"--serial", "COM3"}
                                   << QStringList{"<3>taravox_read: --serial COM3: only COM1 and COM2 are names .*"};
}

void TestReaderService::journalPriorities()
{
    QFETCH(QString, stream);
    QFETCH(QStringList, simulator);
    QFETCH(QStringList, reader);
    QFETCH(QStringList, expected);

    // Standard error a pipe, as systemd's stream to the journal is a socket:
    // what JOURNAL_STREAM names is fd 2's device and inode.
    int pipe[2];
    QCOMPARE(::pipe2(pipe, O_CLOEXEC), 0);
    ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
    struct stat st {};
    QCOMPARE(::fstat(pipe[1], &st), 0);
    QStringList environment;
    if (stream == QLatin1String("fd2"))
        environment << QStringLiteral("JOURNAL_STREAM=%1:%2").arg(st.st_dev).arg(st.st_ino);
    else if (stream == QLatin1String("other"))
        environment << QStringLiteral("JOURNAL_STREAM=%1:%2").arg(st.st_dev).arg(st.st_ino + 1);
    else if (stream == QLatin1String("garbage"))
        environment << QStringLiteral("JOURNAL_STREAM=journal");

    const QString regular = dir_.filePath(QStringLiteral("regular"));
    QFile regularFile(regular);
    QVERIFY(regularFile.open(QIODevice::WriteOnly));
    reader.replaceInStrings(QStringLiteral("REGULAR"), regular);
    expected.replaceInStrings(QStringLiteral("REGULAR"), QRegularExpression::escape(regular));
    const QString broker = QStringLiteral("mqtt://127.0.0.1:%1/lab/bench1").arg(closedPort());
    reader.replaceInStrings(QStringLiteral("BROKER"), broker);

    Run run(simulator, reader, environment, pipe[1]);
    run.process().start();
    QByteArray text;
    char buffer[4096];
    const QDeadlineTimer deadline(30000);
    const auto drain = [&] {
        for (ssize_t n; (n = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, n);
    };
    while (!run.process().waitForFinished(50) && !deadline.hasExpired())
        drain();
    drain();
    ::close(pipe[0]);
    ::close(pipe[1]);

    // Each line once; the broker's thread may say its line before or after
    // the counter's, so the order is not compared.
    const QStringList said = lines(text);
    QCOMPARE(said.size(), expected.size());
    for (const QString &pattern : expected)
        QVERIFY2(said.filter(QRegularExpression(QLatin1Char('^') + pattern + QLatin1Char('$'))).size() == 1,
                 qPrintable(pattern + QStringLiteral(" in:\n") + said.join(QLatin1Char('\n'))));
}

void TestReaderService::holders_data()
{
    QTest::addColumn<QString>("how");   // how another process has the node: "open", "locked" or "" for not at all
    QTest::addColumn<bool>("serial");   // held as a serial port is: by whoever has it open
    QTest::addColumn<QString>("holder");   // the name expected; empty: free

    // Our programs lock the hidraw node they hold; a program that only has
    // it open (udev's probe, a stray cat) does not take it from us. The lock
    // is taken by flock(1), which ends at once: the holder is the process
    // that has the locked file open.
    QTest::newRow("hidraw, locked") << "locked" << false << "sleep";
    QTest::newRow("hidraw, only open") << "open" << false << "";
    QTest::newRow("hidraw, free") << "" << false << "";
    QTest::newRow("serial, locked") << "locked" << true << "sleep";
    QTest::newRow("serial, open") << "open" << true << "sleep";
    QTest::newRow("serial, free") << "" << true << "";
}

void TestReaderService::holders()
{
    QFETCH(QString, how);
    QFETCH(bool, serial);
    QFETCH(QString, holder);

    // A file stands in for the node: /proc knows it by device and inode alike.
    const QString node = dir_.filePath(QStringLiteral("node"));
    QFile file(node);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QProcess other;
    if (how == QLatin1String("locked")) {
        other.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$0\"; flock -x 9; exec sleep 30"), node});
    } else if (how == QLatin1String("open")) {
        other.setStandardInputFile(node);
        other.start(QStringLiteral("sleep"), {QStringLiteral("30")});
    }
    if (!how.isEmpty())
        QVERIFY(other.waitForStarted(5000));
    // Until the lock is taken or the file opened: at most a few seconds on a loaded machine.
    qint64 pid = 0;
    QString name;
    const auto holding = serial ? recorder::Holding::OpenOrLocked : recorder::Holding::Locked;
    const QDeadlineTimer deadline(10000);
    do {
        pid = recorder::holderOf(node, holding, &name);
    } while (!holder.isEmpty() && pid == 0 && !deadline.hasExpired() && (QTest::qWait(20), true));
    if (how == QLatin1String("open") && !serial)
        QTest::qWait(200);   // given the time to show up, it must still not count
    pid = recorder::holderOf(node, holding, &name);
    const qint64 otherPid = other.processId();
    if (other.state() != QProcess::NotRunning) {
        other.kill();
        other.waitForFinished(5000);
    }
    QCOMPARE(name, holder);
    QCOMPARE(pid, holder.isEmpty() ? 0 : otherPid);
}

int main(int argc, char **argv)
{
    testsupport::skipWhereNamespacesAreRefused(argv[0]);
    QCoreApplication app(argc, argv);
    TestReaderService test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_reader_service.moc"
