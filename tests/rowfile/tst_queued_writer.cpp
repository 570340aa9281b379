// The row file's own thread: rows handed over never wait for the output,
// reach it in order once it takes them again, and past the bound the oldest
// go, counted and said once. A real pipe stands for a consumer that
// stalls.
#include "queued_writer.h"

#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <unistd.h>

using rowfile::QueuedWriter;
using rowfile::RowWriter;

namespace {

QStringList warnings;
void keepWarnings(QtMsgType type, const QMessageLogContext &, const QString &text)
{
    if (type == QtWarningMsg)
        warnings << text;
}

QByteArray rowLine(int i)
{
    return "2027-01-02T10:00:00.000Z,ok," + QByteArray::number(100000 + i) + ",250,fa3039\n";
}

// The consumer the test plays: a pipe, 64 KiB as Linux makes them.
struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() { [[maybe_unused]] const int made = ::pipe2(fds, O_CLOEXEC); }
    ~Pipe()
    {
        for (int fd : fds)
            if (fd >= 0)
                ::close(fd);
    }
    QByteArray readAvailable()
    {
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
        QByteArray all;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
            all.append(buf, n);
        return all;
    }
};

std::unique_ptr<RowWriter> writerOnFd(int fd)
{
    // /dev/fd/N opens the pipe's write end again, as -o /dev/stdout would.
    auto writer = std::make_unique<RowWriter>();
    writer->open(QStringLiteral("/dev/fd/%1").arg(fd));
    return writer;
}

QList<int> numbers(const QByteArray &text)
{
    QList<int> n;
    for (const QByteArray &line : text.split('\n'))
        if (line.contains(','))   // not the filler alone
            n << line.split(',').at(2).toInt() - 100000;
    return n;
}

}  // namespace

class TestQueuedWriter : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init() { warnings.clear(); }
    void stalledConsumer_data();
    void stalledConsumer();
    void consumerGoesAway();
    void fileGetsEveryRow();
};

void TestQueuedWriter::stalledConsumer_data()
{
    QTest::addColumn<qsizetype>("capacity");
    QTest::addColumn<int>("rows");
    QTest::addColumn<bool>("finishFirst");   // the run ends while the consumer still stalls

    QTest::newRow("all kept, then taken") << qsizetype(1 << 20) << 4000 << false;
    QTest::newRow("past the bound the oldest go") << qsizetype(2000) << 4000 << false;
    QTest::newRow("the end lets go of a consumer that takes nothing") << qsizetype(1 << 20) << 4000 << true;
}

void TestQueuedWriter::stalledConsumer()
{
    QFETCH(qsizetype, capacity);
    QFETCH(int, rows);
    QFETCH(bool, finishFirst);
    const QtMessageHandler previous = qInstallMessageHandler(keepWarnings);

    Pipe pipe;
    QueuedWriter queue(writerOnFd(pipe.fds[1]), capacity);
    const bool dropping = capacity < 10000;
    if (dropping) {
        // The pipe full before the first row: every row waits, and which go
        // is decided by the bound alone.
        ::fcntl(pipe.fds[1], F_SETFL, O_NONBLOCK);
        const QByteArray filler(4096, '#');
        while (::write(pipe.fds[1], filler.constData(), size_t(filler.size())) > 0) {
        }
    }
    // 4000 rows are 184 KB, three times what the pipe holds: a push that
    // waited for the consumer would never return, and the test would hang.
    for (int i = 0; i < rows; ++i)
        queue.push(rowLine(i), i);
    QCoreApplication::processEvents();
    QVERIFY(queue.written() < rows);

    QByteArray taken;
    if (finishFirst) {
        queue.finish(200);
        taken = pipe.readAvailable();
    } else {
        // The consumer takes rows again: everything kept arrives.
        QTRY_VERIFY_WITH_TIMEOUT((taken += pipe.readAvailable(), queue.written() + queue.dropped() == rows), 20000);
        queue.finish(5000);
        taken += pipe.readAvailable();
    }
    qInstallMessageHandler(previous);

    const QList<int> got = numbers(taken);
    QVERIFY(!got.isEmpty());
    QVERIFY2(std::is_sorted(got.begin(), got.end()) && std::adjacent_find(got.begin(), got.end()) == got.end(),
             "rows out of order or twice");
    QCOMPARE(qint64(got.size()), queue.written());
    QCOMPARE(queue.written() + queue.unwritten(), qint64(rows));
    if (finishFirst) {
        QVERIFY(queue.unwritten() > 0);
        QCOMPARE(queue.dropped(), 0);
    } else if (dropping) {
        // The newest rows survive, after the one the writer held while the
        // pipe was full: whichever was oldest when it woke.
        for (qsizetype i = 2; i < got.size(); ++i)
            QCOMPARE(got[i], got[i - 1] + 1);
        QCOMPARE(warnings.size(), 1);
        QVERIFY2(warnings.first().contains("dropping the oldest"), qPrintable(warnings.first()));
    } else {
        QCOMPARE(got.size(), rows);
        QVERIFY(warnings.isEmpty());
    }
}

void TestQueuedWriter::consumerGoesAway()
{
    Pipe pipe;
    QueuedWriter queue(writerOnFd(pipe.fds[1]));
    QSignalSpy failed(&queue, &QueuedWriter::failed);
    queue.push(rowLine(0), 0);
    QTRY_COMPARE(queue.written(), 1);
    ::close(pipe.fds[0]);
    pipe.fds[0] = -1;
    for (int i = 1; i < 5; ++i)
        queue.push(rowLine(i), i);
    QTRY_COMPARE(failed.size(), 1);
    QCOMPARE(failed.first().first().value<RowWriter::Result>(), RowWriter::Result::PipeClosed);
    queue.push(rowLine(5), 5);
    queue.finish(1000);
    QCOMPARE(queue.written(), 1);
    QCOMPARE(queue.unwritten(), 5);
    QCOMPARE(failed.size(), 1);
}

void TestQueuedWriter::fileGetsEveryRow()
{
    QTemporaryDir dir;
    auto writer = std::make_unique<RowWriter>();
    QCOMPARE(writer->open(dir.filePath("run.csv")), RowWriter::Result::Written);
    QueuedWriter queue(std::move(writer));
    queue.writeHeader(rows::RowFormat::Csv);
    QByteArray expected = rows::header(rows::RowFormat::Csv);
    for (int i = 0; i < 1000; ++i) {
        queue.push(rowLine(i), i);
        expected += rowLine(i);
    }
    queue.finish(10000);
    QCOMPARE(queue.written(), 1000);
    QCOMPARE(queue.unwritten(), 0);
    QFile f(dir.filePath("run.csv"));
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), expected);
}

QTEST_GUILESS_MAIN(TestQueuedWriter)
#include "tst_queued_writer.moc"
