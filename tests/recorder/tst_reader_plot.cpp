// taravox_read --plot: what it finds out before the first poll, and how the
// plot at the end of a run takes the termination signals that come while it
// is drawn. The real reader on the simulated serial counter; for the
// signals, a copy of it beside a plot program that takes its time.
#include "reader_run.h"
#include "serial_case.h"
#include "serial_counter_sim.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <unistd.h>

#include <memory>

using readertest::ReaderRun;
using serial_sim::SerialCounterSim;

namespace {

const QString PlotProgram = QStringLiteral(TARAVOX_PLOT);

// The reader copied alone into folder, run in the place of the built one.
QStringList copiedReader(const QString &folder)
{
    const QString copy = folder + QStringLiteral("/taravox_read");
    if (!QFile::exists(copy) && !QFile::copy(readertest::ReaderProgram, copy))
        return {};
    // sh drops the built reader's name that ReaderRun puts after this.
    return {QStringLiteral("/bin/sh"), QStringLiteral("-c"), QStringLiteral("shift; exec \"$0\" \"$@\""), copy};
}

// Processes of the group that still run (a zombie no longer does).
int livingInGroup(pid_t group)
{
    int living = 0;
    QDirIterator procs(QStringLiteral("/proc"), QDir::Dirs | QDir::NoDotAndDotDot);
    while (procs.hasNext()) {
        QFile stat(procs.next() + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // After the command's closing parenthesis: state, parent, group.
        const QList<QByteArray> f = line.mid(line.lastIndexOf(')') + 2).split(' ');
        living += f.size() > 2 && f[2].toInt() == group && f[0] != "Z";
    }
    return living;
}

}  // namespace

class TestReaderPlot : public SerialCaseTest {
    Q_OBJECT

private Q_SLOTS:
    void checkedAtTheStart_data();
    void checkedAtTheStart();
    void signalsWhileDrawing_data();
    void signalsWhileDrawing();
};

void TestReaderPlot::checkedAtTheStart_data()
{
    QTest::addColumn<QString>("plot");      // in the test's folder, DIR
    QTest::addColumn<QString>("problem");   // what the test makes wrong
    QTest::addColumn<QString>("message");

    QTest::newRow("no such folder") << "none/run.png" << ""
                                    << "cannot write the plot to DIR/none/run.png: DIR/none: No such file or directory";
    // As root only a read-only mount keeps anyone from writing.
    QTest::newRow("a read-only folder")
        << "ro/run.svg" << "read-only"
        << QStringLiteral("cannot write the plot to DIR/ro/run.svg: DIR/ro: %1")
               .arg(::geteuid() == 0 ? "Read-only file system" : "Permission denied");
    QTest::newRow("a folder in the plot's place") << "run.png" << "folder"
                                                  << "cannot write the plot to DIR/run.png: it is a folder";
    QTest::newRow("no plot program") << "run.png" << "alone"
                                     << "cannot draw the plot: cannot run DIR/alone/taravox_plot: No such file or "
                                        "directory";
}

void TestReaderPlot::checkedAtTheStart()
{
    QFETCH(QString, plot);
    QFETCH(QString, problem);
    QFETCH(QString, message);

    QStringList wrapper;
    if (problem == QLatin1String("read-only")) {
        const QString folder = file(QStringLiteral("ro"));
        QVERIFY(QDir().mkdir(folder));
        if (::geteuid() == 0) {
            // unshare makes its mounts private first, which a chroot's root (not a
            // mount point) refuses; without that the bind mount would show outside.
            if (QProcess::execute(QStringLiteral("unshare"), {QStringLiteral("-m"), QStringLiteral("true")}) != 0)
                QSKIP("a read-only bind mount needs a private mount namespace, which cannot be made here "
                      "(in a chroot / is not a mount point); it runs outside a chroot, or as a user other than root");
            wrapper = {QStringLiteral("unshare"), QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
                       QStringLiteral("mount --bind -o ro \"$0\" \"$0\" && exec \"$@\""), folder};
        } else
            QVERIFY(QFile::setPermissions(folder, QFile::ReadOwner | QFile::ExeOwner));
    } else if (problem == QLatin1String("folder")) {
        QVERIFY(QDir().mkdir(file(plot)));
    } else if (problem == QLatin1String("alone")) {
        QVERIFY(QDir().mkdir(file(QStringLiteral("alone"))));
        wrapper = copiedReader(file(QStringLiteral("alone")));
        QVERIFY(!wrapper.isEmpty());
    }
    const QString rows = file(QStringLiteral("rows.csv"));
    const auto run = readertest::runToEnd(serial() << "-n" << "3" << "-o" << rows << "--plot" << file(plot), wrapper);
    QCOMPARE(run->errors(), QStringLiteral("taravox_read: ") + QString(message).replace(QStringLiteral("DIR"), dir_->path())
                                + QLatin1Char('\n'));
    QCOMPARE(run->exitCode(), 1);
    // Nothing was begun: no poll, no output file.
    QCOMPARE(sim_->requests(), 0);
    QVERIFY(!QFile::exists(rows));
}

void TestReaderPlot::signalsWhileDrawing_data()
{
    QTest::addColumn<bool>("endedBySignal");   // SIGINT ends the run, or -n 2 does
    QTest::addColumn<QList<int>>("during");    // the signals that come while the plot is drawn
    QTest::addColumn<int>("ignored");          // ignored from the start
    QTest::addColumn<bool>("drawn");           // or ended at once, without the plot

    QTest::newRow("run done, one signal") << false << QList<int>{SIGINT} << 0 << true;
    QTest::newRow("run done, two signals") << false << QList<int>{SIGINT, SIGTERM} << 0 << false;
    QTest::newRow("run interrupted, nothing more") << true << QList<int>{} << 0 << true;
    QTest::newRow("run interrupted, one more") << true << QList<int>{SIGHUP} << 0 << false;
    QTest::newRow("run done, two signals ignored from the start") << false << QList<int>{SIGINT, SIGINT} << SIGINT
                                                                 << true;
}

void TestReaderPlot::signalsWhileDrawing()
{
    QFETCH(bool, endedBySignal);
    QFETCH(QList<int>, during);
    QFETCH(int, ignored);
    QFETCH(bool, drawn);

    // The real plot program, some seconds after it has said its process: four
    // when it is to draw, so that the signals come while it waits; sixty
    // when it is to be stopped, longer than any loaded machine takes to
    // stop it, and as long as the reader lets a drawing take.
    const QString folder = file(QStringLiteral("slow")), marker = file(QStringLiteral("drawing"));
    QVERIFY(QDir().mkdir(folder));
    QFile slow(folder + QStringLiteral("/taravox_plot"));
    QVERIFY(slow.open(QIODevice::WriteOnly));
    slow.write(QStringLiteral("#!/bin/sh\necho $$ > '%1'\nsleep %2\nexec '%3' \"$@\"\n")
                   .arg(marker, drawn ? QStringLiteral("4") : QStringLiteral("60"), PlotProgram)
                   .toLocal8Bit());
    slow.close();
    QVERIFY(slow.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    const QString plot = file(QStringLiteral("run.png"));
    QStringList arguments = serial() << "--plot" << plot << "-q";
    if (!endedBySignal)
        arguments << "-n" << "2";
    ReaderRun run(arguments, copiedReader(folder));
    run.ignoreAtStart(ignored);
    run.start();
    if (endedBySignal) {
        QVERIFY(run.waitForRows(2));
        run.signal(SIGINT);
    }
    QTRY_VERIFY_WITH_TIMEOUT(QFile(marker).size() > 0, 10000);
    QFile saidGroup(marker);
    QVERIFY(saidGroup.open(QIODevice::ReadOnly));
    const pid_t group = pid_t(saidGroup.readAll().trimmed().toInt());
    QVERIFY(group > 0);

    for (int s : during) {
        QTest::qWait(200);
        run.signal(s);
    }
    QElapsedTimer sinceLast;
    sinceLast.start();
    QVERIFY(run.finish(drawn ? 20000 : 40000));
    if (drawn) {
        QCOMPARE(run.errors(), QString());
        QCOMPARE(run.exitCode(), 0);
        QImage image;
        QVERIFY(image.load(plot, "PNG"));
        return;
    }
    // Stopped: long before the slow drawing would have ended by itself, and
    // before the reader's own limit on a drawing would have stopped it.
    QVERIFY2(sinceLast.elapsed() < 30000, qPrintable(QString::number(sinceLast.elapsed())));
    QCOMPARE(run.errors(), QStringLiteral("taravox_read: cannot draw the plot: interrupted while drawing the plot, %1 "
                                          "not written\n").arg(plot));
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(livingInGroup(group), 0);
    QVERIFY(!QFile::exists(plot));
    QVERIFY(run.rows().size() >= 2);
}

QTEST_GUILESS_MAIN(TestReaderPlot)
#include "tst_reader_plot.moc"
