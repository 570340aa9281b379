// Where taravox_read's rows and words go, and how a run ends when they
// cannot go there: files appended to with their header, standard output's
// header, a full disk, a closed pipe, a FIFO nobody opens and a pipe nobody
// reads, standard error on a terminal or not, usage errors, and the plot
// drawn at the end. The real program reads the simulated serial counter.
#include "reader_run.h"
#include "serial_case.h"
#include "serial_counter_sim.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <termios.h>

#include <memory>

using readertest::ReaderRun;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

namespace {

// Each CSV check compares against this text byte for byte, newline included. Its length of 40
// bytes also enters the size limit and the pipe filler further down, so a change of columns moves
// those sums too.
const QByteArray Header = "time,status,frequency_hz,gate_ms,record\n";

// Gives an empty array when the file cannot be opened, so a missing file and an empty one look
// alike here. Callers then fail on the content they expected.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

// Qt Test calls each slot once per row of the _data slot of the same name. The base class supplies
// the simulated counter sim_, the folder dir_ and serial(), a fresh argument list whose last entry
// is the port, so a test can append its own options to it.
class TestReaderOutput : public SerialCaseTest {
    Q_OBJECT

private Q_SLOTS:
    void appendsToFile_data();
    void appendsToFile();
    void outputThatCannotBeWritten_data();
    void outputThatCannotBeWritten();
    void headerOnStandardOutput_data();
    void headerOnStandardOutput();
    void closedPipeEndsQuietly();
    void signalEndsABlockedRun_data();
    void signalEndsABlockedRun();
    void standardError_data();
    void standardError();
    void usage_data();
    void usage();
    void plot_data();
    void plot();
};

void TestReaderOutput::appendsToFile_data()
{
    QTest::addColumn<QByteArray>("before");   // the file's content; "-" for no file
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("header");         // whether the run adds a header

    const QByteArray earlier = Header + "2026-12-30T08:15:02.123Z,ok,49380,250,fa3039\n";
    // The "-" stands for a file that is not created at all, which the empty array of the next row
    // could not express. Both cases want a header: what counts is that there is no content yet,
    // not whether the file exists.
    QTest::newRow("new file") << QByteArray("-") << "csv" << true;
    QTest::newRow("empty file") << QByteArray() << "csv" << true;
    QTest::newRow("an earlier run's rows") << earlier << "csv" << false;
    QTest::newRow("JSON lines, new file") << QByteArray("-") << "jsonl" << false;
}

// Prepares the file, runs two polls into it and splits the result at the length of the old
// content. The old part has to be unchanged, and the header is looked for in the new part alone.
void TestReaderOutput::appendsToFile()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, format);
    QFETCH(bool, header);

    const QString path = file("rows");
    if (before != "-") {
        // The scope ends before the reader starts, which closes the file and flushes the earlier
        // content to it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    const auto run = readertest::runToEnd(serial() << "-n" << "2" << "-f" << format << "-o" << path);
    QCOMPARE(run->exitCode(), 0);
    QCOMPARE(run->output(), QByteArray());   // nothing on standard output
    // Only the start is compared, since the summary follows on standard error when the run is not
    // quiet.
    QVERIFY(run->errors().startsWith(QStringLiteral("taravox_read: reading the serial counter on %1, writing %2 to %3\n")
                                         .arg(serial().last(), format == "csv" ? "CSV" : "JSON lines", path)));

    const QByteArray content = readFile(path);
    QVERIFY2(content.startsWith(before == "-" ? QByteArray() : before), content.constData());
    const QByteArray added = content.mid(before == "-" ? 0 : before.size());
    QCOMPARE(added.startsWith(Header), header);
    // Two polls give two lines, in CSV and in JSON lines alike, and the header makes a third: 3
    // for a new CSV file, 2 after an earlier run's rows.
    QCOMPARE(added.count('\n'), 2 + (header ? 1 : 0));
    // Counts over the whole file, old and new: one header whether this run or the earlier one
    // wrote it, and none for JSON lines.
    QCOMPARE(content.count("time,status"), qsizetype(header || before.startsWith("time") ? 1 : 0));
}

void TestReaderOutput::outputThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("format");
    // The column is a long, so the rows have to give 0L and 140L. Qt Test refuses data whose type
    // differs from the column's.
    QTest::addColumn<long>("sizeLimit");   // RLIMIT_FSIZE for the reader, 0 for none
    QTest::addColumn<QString>("message");

    // On Linux /dev/full opens normally and fails each write with ENOSPC, so this reaches the
    // failure of a write and not that of an open.
    QTest::newRow("full disk") << "/dev/full" << "csv" << 0L
                               << "taravox_read: cannot write rows to /dev/full: No space left on device";
    QTest::newRow("full disk, JSON lines") << "/dev/full" << "jsonl" << 0L
                                           << "taravox_read: cannot write rows to /dev/full: No space left on device";
    // The header and two rows fit; the third row only in part.
    QTest::newRow("file size limit mid-row") << "rows.csv" << "csv" << 140L
                                             << "taravox_read: cannot write rows to FILE: File too large";
    QTest::newRow("folder that does not exist") << "missing/rows.csv" << "csv" << 0L
                                                << "taravox_read: cannot open FILE: No such file or directory";
}

// The run has no -n, so nothing but the failed output can end it. With -q the error message is all
// that standard error may hold, which allows an exact comparison.
void TestReaderOutput::outputThatCannotBeWritten()
{
    QFETCH(QString, output);
    QFETCH(QString, format);
    QFETCH(long, sizeLimit);
    QFETCH(QString, message);

    // An absolute name such as /dev/full is taken as it is; the others are placed in the test's
    // own folder, and FILE in the expected message stands for that full path.
    const QString path = output.startsWith(QLatin1Char('/')) ? output : dir_->filePath(output);
    ReaderRun run(serial() << "-f" << format << "-o" << path << "-q");
    if (sizeLimit) {
        // The limit has to be set in the child, between fork and exec, or it would bind the test
        // program as well. At 140 bytes the header (40) and two rows of 45 take 130, which leaves
        // 10 bytes for the third row. Going past the limit raises SIGXFSZ, which kills a process
        // by default, so the expected message also shows that the reader outlives it.
        run.process().setChildProcessModifier([sizeLimit] {
            const rlimit limit{rlim_t(sizeLimit), rlim_t(sizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    }
    run.start();
    QVERIFY(run.finish(20000));
    // A failure while running exits with 1; the usage errors below exit with 2.
    QCOMPARE(run.exitCode(), 1);
    QCOMPARE(run.errors(), QString(message).replace(QStringLiteral("FILE"), path) + QLatin1Char('\n'));
    // Whatever reached the file is whole rows.
    if (sizeLimit) {
        // The 10 bytes of the third row that still fitted must be gone again, so that the file
        // ends in a newline and a later run can append to it.
        const QByteArray content = readFile(path);
        QVERIFY2(content.endsWith('\n'), content.constData());
        QCOMPARE(readertest::statuses(readertest::csvRows(content)), (QStringList{"ok", "ok"}));
        QCOMPARE(sim_->requests(), 3);   // the third poll's row is the one that did not fit
    }
    if (message.contains(QLatin1String("cannot open"))) {
        // Found out before the port was opened, so its lines never moved.
        QCOMPARE(sim_->requests(), 0);
        QCOMPARE(sim_->hangUps(), 0);
    }
    else
        QTRY_VERIFY(sim_->hungUp());
}

// The header depends on how the output was opened and not just on its size. A file that is
// appended to and already has rows gets none, while a file that was truncated gets one even if the
// shell has written a line to it first.
void TestReaderOutput::headerOnStandardOutput_data()
{
    QTest::addColumn<bool>("append");          // opened as >> does, or as > does
    QTest::addColumn<QByteArray>("before");    // in the file before the run
    QTest::addColumn<QByteArray>("written");   // written to it first by the same shell, as { echo; taravox_read; } does
    QTest::addColumn<bool>("sharedWithStderr");   // > FILE 2>&1
    QTest::addColumn<bool>("header");

    // In the rows without append this content must vanish with the truncation, so it is no reason
    // to leave out the header.
    const QByteArray earlier = Header + "2026-12-30T08:15:02.123Z,ok,49380,250,fa3039\n";
    QTest::newRow("> FILE") << false << earlier << QByteArray() << false << true;
    QTest::newRow("{ echo '# run 3'; taravox_read; } > FILE") << false << earlier << QByteArray("# run 3\n") << false
                                                               << true;
    QTest::newRow("> FILE 2>&1") << false << earlier << QByteArray() << true << true;
    QTest::newRow(">> FILE, new") << true << QByteArray() << QByteArray() << false << true;
    QTest::newRow(">> FILE with an earlier run's rows") << true << earlier << QByteArray() << false << false;
}

// Plays the shell's part: opens the file with the flags of > or >>, writes what an earlier command
// would have written, then hands the descriptor to the reader as its standard output.
void TestReaderOutput::headerOnStandardOutput()
{
    QFETCH(bool, append);
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, written);
    QFETCH(bool, sharedWithStderr);
    QFETCH(bool, header);

    const QString path = file("run.csv");
    QFile existing(path);
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.write(before);
    existing.close();
    // O_CLOEXEC keeps this descriptor itself out of the reader. The copies that dup2 makes do not
    // carry the flag, so standard output stays open across exec.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC | (append ? O_APPEND : O_TRUNC));
    QVERIFY(fd >= 0);
    // Written through the descriptor the reader is going to use: copies made by dup2 share one
    // file offset, so the reader's first byte lands after this text and not on top of it.
    QVERIFY(::write(fd, written.constData(), size_t(written.size())) == written.size());
    ReaderRun run(serial() << "-n" << "2" << "-q");
    // Runs in the child after QProcess has set up its own channels, so the file replaces the pipe
    // that QProcess put on standard output.
    run.process().setChildProcessModifier([fd, sharedWithStderr] {
        ::dup2(fd, STDOUT_FILENO);
        if (sharedWithStderr)
            ::dup2(fd, STDERR_FILENO);
    });
    run.start();
    ::close(fd);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);

    const QByteArray content = readFile(path);
    // What must still stand before the reader's own output: after > only the text written through
    // the descriptor, after >> the old content as well.
    const QByteArray kept = append ? before + written : written;
    QVERIFY2(content.startsWith(kept), content.constData());
    const QByteArray added = content.mid(kept.size());
    QCOMPARE(added.startsWith(Header), header);
    QCOMPARE(readertest::statuses(readertest::csvRows(added)), (QStringList{"ok", "ok"}));
}

// Without -n the run would go on, so the closed pipe is what ends it. That counts as a normal end:
// exit code 0, the summary as usual and no complaint about writing.
void TestReaderOutput::closedPipeEndsQuietly()
{
    // As `taravox_read | head -2`: the reader of the pipe goes away.
    int pipe[2];
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);   // the reader holds only its end
    ReaderRun run(serial());
    // The copy on standard output is the one write end the child keeps. The test closes its own
    // after the start, so that a reader that dies early shows up as end of file in the loop below
    // instead of a read that hangs.
    run.process().setChildProcessModifier([pipe] { ::dup2(pipe[1], STDOUT_FILENO); });
    run.start();
    ::close(pipe[1]);
    QByteArray rows;
    char buffer[512];
    // A read may return part of a row or several rows at once, so newlines are counted and not
    // reads.
    while (rows.count('\n') < 3) {   // the header and two rows
        const ssize_t k = ::read(pipe[0], buffer, sizeof buffer);
        QVERIFY(k > 0);
        rows.append(buffer, k);
    }
    ::close(pipe[0]);
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    const QStringList lines = run.errors().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(!run.errors().contains(QLatin1String("cannot")), qPrintable(run.errors()));
    // The three lines are the one at the start, the count of polls and the frequency statistics.
    // At least two rows were read, hence the plural "polls".
    QVERIFY2(lines.size() == 3 && lines[1].contains(QLatin1String(" polls, ")), qPrintable(run.errors()));
    QTRY_VERIFY(sim_->hungUp());
}

void TestReaderOutput::signalEndsABlockedRun_data()
{
    QTest::addColumn<QString>("blockedOn");
    QTest::addColumn<int>("signalNumber");
    // Also sets the expected number of polls: a run blocked on the pipe has made one more than
    // this, the poll whose row is stuck.
    QTest::addColumn<int>("rows");   // whole rows that reach the output

    QTest::newRow("a FIFO nobody opened, SIGINT") << "fifo" << SIGINT << 0;
    QTest::newRow("a FIFO nobody opened, SIGHUP") << "fifo" << SIGHUP << 0;
    QTest::newRow("a pipe nobody reads, SIGTERM") << "pipe" << SIGTERM << 1;
    QTest::newRow("a pipe nobody reads, SIGINT") << "pipe" << SIGINT << 1;
}

// Brings the reader to a standstill in a system call, shows that it really stands still, then
// requires a signal to end it promptly with exit code 0 and a truthful summary.
void TestReaderOutput::signalEndsABlockedRun()
{
    QFETCH(QString, blockedOn);
    QFETCH(int, signalNumber);
    QFETCH(int, rows);

    QStringList arguments = serial();
    int pipe[2] = {-1, -1};
    if (blockedOn == QLatin1String("fifo")) {
        arguments << "-o" << file("fifo");
        // Opening a FIFO for writing blocks until somebody opens it for reading, which nobody does
        // here. It must exist before the start, or the reader would create a plain file of that
        // name.
        QVERIFY(::mkfifo(QFile::encodeName(file("fifo")).constData(), 0600) == 0);
    } else {
        // A pipe of one page, filled so that the header and one row still
        // fit and the second row waits for a reader that never comes.
        QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);
        // The call returns the capacity actually set, and the kernel may round it up. The sum for
        // the filler holds for exactly 4096 bytes, so any other size fails here.
        QVERIFY(::fcntl(pipe[1], F_SETPIPE_SZ, 4096) == 4096);
        const QByteArray row = "2026-12-30T08:15:02.123Z,ok,49380,250,fa3039\n";
        // 4096 - 40 - 45 - 20 gives 3991 bytes of filler and leaves 105 free. The header and the
        // first row use 85 of them, and the 20 that remain are too few for a second row of 45. A
        // pipe takes a write this small whole or not at all, so no part of that row gets in.
        const QByteArray filler(4096 - Header.size() - row.size() - 20, '#');
        QVERIFY(::write(pipe[1], filler.constData(), size_t(filler.size())) == filler.size());
    }
    ReaderRun run(arguments);
    if (pipe[1] >= 0)
        run.process().setChildProcessModifier([pipe] { ::dup2(pipe[1], STDOUT_FILENO); });
    run.start();
    if (pipe[1] >= 0)
        ::close(pipe[1]);
    // Blocked: on the FIFO before the port is opened, on the pipe with the second row.
    const int polls = blockedOn == QLatin1String("fifo") ? 0 : rows + 1;
    // For the FIFO the expected count is 0 and this passes at once; it is the wait and the second
    // check below that give the case its meaning.
    QTRY_COMPARE_WITH_TIMEOUT(sim_->requests(), polls, 5000);
    // Longer than the interval of 1 s, so a reader that was still polling would have made another
    // request by now.
    QTest::qWait(1200);
    QCOMPARE(run.process().state(), QProcess::Running);
    QCOMPARE(sim_->requests(), polls);

    QElapsedTimer sinceSignal;
    sinceSignal.start();
    run.signal(signalNumber);
    QVERIFY(run.finish());
    const qint64 took = sinceSignal.elapsed();
    // The limit covers the signal, the summary and the exit together. A reader that went back to
    // its blocked call after the signal would not end at all.
    QVERIFY2(took < 1000, qPrintable(QStringLiteral("%1 ms").arg(took)));
    QCOMPARE(run.exitCode(), 0);

    // The summary tells of the rows that were written, and they are whole.
    const QString summary = rows == 0 ? QStringLiteral("taravox_read: no polls\n")
                                      : QStringLiteral("taravox_read: 1 poll, 1 ok, 0 failed");
    // The pipe case has made two polls but reports one, because the second row never reached the
    // output.
    QVERIFY2(run.errors().contains(summary), qPrintable(run.errors()));
    if (pipe[0] >= 0) {
        QByteArray seen;
        char buffer[4096];
        // Ends at end of file, which comes only once no write end is left: the test closed its own
        // after the start, and the reader has exited.
        for (ssize_t k; (k = ::read(pipe[0], buffer, sizeof buffer)) > 0;)
            seen.append(buffer, k);
        ::close(pipe[0]);
        // Neither the header nor a row contains '#', so what follows the last one is the reader's
        // output alone.
        seen = seen.mid(seen.lastIndexOf('#') + 1);
        QVERIFY2(seen.startsWith(Header), seen.constData());
        QCOMPARE(readertest::statuses(readertest::csvRows(seen)), QStringList(rows, QStringLiteral("ok")));
        QTRY_VERIFY(sim_->hungUp());
    } else {
        QCOMPARE(sim_->hangUps(), 0);   // the port was never opened
    }
}

void TestReaderOutput::standardError_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("quiet");
    QTest::addColumn<int>("columns");    // the terminal's width at the start
    QTest::addColumn<int>("resizeTo");   // and after the first row, or 0

    QTest::newRow("a terminal") << true << false << 120 << 0;
    QTest::newRow("a narrow terminal") << true << false << 30 << 0;
    QTest::newRow("a terminal made narrow during the run") << true << false << 120 << 30;
    QTest::newRow("a pipe") << false << false << 0 << 0;
    QTest::newRow("a terminal, quiet") << true << true << 120 << 0;
    QTest::newRow("a pipe, quiet") << false << true << 0 << 0;
}

// Runs the reader with standard error on a pseudo-terminal or on QProcess's pipe and brings both
// into one variable, seen. The summary is checked in the same way for both; the status line is
// then taken apart for the terminal only.
void TestReaderOutput::standardError()
{
    QFETCH(bool, terminal);
    QFETCH(bool, quiet);
    QFETCH(int, columns);
    QFETCH(int, resizeTo);

    int master = -1, slave = -1;
    winsize size{};
    size.ws_row = 24;
    size.ws_col = ushort(columns);
    // The pair is opened in the pipe cases too, where it stays unused and yields nothing. The
    // width is set here, before the reader can ask for it.
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, &size) == 0);
    QStringList arguments = serial() << "-n" << "3";
    if (quiet)
        arguments << "-q";
    ReaderRun run(arguments);
    if (terminal)
        run.process().setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    run.start();
    if (resizeTo) {
        // The first row has to come out at the old width, so that the change falls in the middle
        // of the run.
        QVERIFY(run.waitForRows(1));
        size.ws_col = ushort(resizeTo);
        QVERIFY(::ioctl(master, TIOCSWINSZ, &size) == 0);
    }
    QVERIFY(run.finish());
    ::close(slave);
    QByteArray seen;
    char buffer[4096];
    // On Linux, reading the master fails with EIO once no slave is open and the buffer is empty,
    // which ends the loop. The test's own slave therefore has to be closed first, or the last read
    // would block.
    for (ssize_t k; (k = ::read(master, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, k);
    ::close(master);
    if (!terminal)
        seen = run.errors().toLocal8Bit();

    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(readertest::statuses(run.rows()), (QStringList{"ok", "ok", "ok"}));
    if (quiet) {
        QCOMPARE(seen, QByteArray());
        return;
    }
    QVERIFY2(seen.startsWith("taravox_read: reading the serial counter on "), seen.constData());
    QVERIFY2(seen.contains("taravox_read: 3 polls, 3 ok, 0 failed"), seen.constData());
    QVERIFY2(seen.contains("taravox_read: frequency_hz over 3 ok rows: min 49380, mean 49380.0, max 49380, "
                           "standard deviation 0.0"),
             seen.constData());
    // Works in both directions: a terminal must get control characters, and a pipe must get none,
    // so that a log holds plain lines.
    QCOMPARE(seen.contains('\033') || seen.contains('\r'), terminal);
    if (!terminal)
        return;

    // The status line, redrawn in place where escape codes mean something,
    // never wider than the terminal, whose last column it leaves free.
    // The terminal turns each \n into \r\n.
    QList<QByteArray> statusLines = QByteArray(seen).replace("\r\n", "\n").split('\r');
    statusLines.removeFirst();   // the line at the start
    for (QByteArray &line : statusLines) {
        // The code ESC [ K erases to the end of the line, so a shorter text leaves no remains of a
        // longer one. It is three bytes long, hence mid(3).
        QVERIFY2(line.startsWith("\033[K"), line.constData());
        line = line.mid(3);
    }
    // What follows an erase and ends in a newline is a line of its own.
    statusLines.removeIf([](const QByteArray &line) { return line.isEmpty() || line.contains('\n'); });
    QVERIFY2(statusLines.size() >= 2, seen.constData());
    QVERIFY2(statusLines.constFirst().startsWith("0:00:0"), seen.constData());
    // The last status line is drawn after the resize, so the new width binds it. With 30 columns
    // it may have at most 29 characters. The loop at the end holds the earlier lines to the
    // starting width.
    const int narrowest = resizeTo ? resizeTo : columns;
    QVERIFY2(statusLines.constLast().size() < narrowest, statusLines.constLast().constData());
    // The full wording is expected only where there is room for it; at 30 columns the line is
    // shortened and its end may be missing.
    if (narrowest >= 80) {
        QVERIFY2(statusLines.constLast().contains(" rows, last 49 380 Hz, 0:00:0"), seen.constData());
        QVERIFY2(statusLines.constLast().endsWith(" left"), seen.constData());
    }
    for (const QByteArray &line : std::as_const(statusLines))
        QVERIFY2(line.size() < columns, line.constData());
}

void TestReaderOutput::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");   // a start of standard output
    QTest::addColumn<QString>("err");   // all of standard error

    // Ends each usage error. The rows give standard error in full, so a second message or a
    // missing newline fails too.
    const QString help = QStringLiteral("; see 'taravox_read --help'\n");
    QTest::newRow("unknown option") << QStringList{"--rate", "2"} << 2 << ""
                                    << "taravox_read: unknown option 'rate'" + help;
    QTest::newRow("both links") << QStringList{"--usb", "--serial", "COM1"} << 2 << ""
                                << "taravox_read: --usb and --serial exclude each other" + help;
    QTest::newRow("no port") << QStringList{"--serial"} << 2 << ""
                             << "taravox_read: missing value after '--serial'" + help;
    // The message names the long option even when the short one was typed, here --count for -n.
    QTest::newRow("no polls") << QStringList{"-n", "0"} << 2 << ""
                              << "taravox_read: bad value '0' for --count: a whole number of polls, 1 or more" + help;
    // The bound is a leap year: 366 days of 24 hours make 8784 h.
    QTest::newRow("duration past a year") << QStringList{"-t", "9000h"} << 2 << ""
                                          << "taravox_read: bad value '9000h' for --duration: at most 8784h, a "
                                             "year" + help;
    // The same year in polls: 8784 h of 3600 s make 31622400 at one poll a second. The value given
    // does not fit in 32 bits, so it also shows that it is not cut down to something acceptable.
    QTest::newRow("count past a year") << QStringList{"-n", "100000000000000"} << 2 << ""
                                       << "taravox_read: bad value '100000000000000' for --count: at most 31622400 "
                                          "polls, a year at an interval of 1 s" + help;
    // One more than the limit: at 2 s the year holds 31622400 / 2 = 15811200 polls. The bound
    // follows the interval, though the count alone would be fine at 1 s.
    QTest::newRow("count past a year at 2 s") << QStringList{"-i", "2", "-n", "15811201"} << 2 << ""
                                              << "taravox_read: bad value '15811201' for --count: at most 15811200 "
                                                 "polls, a year at an interval of 2 s" + help;
    QTest::newRow("duration unit") << QStringList{"-t", "5d"} << 2 << ""
                                   << "taravox_read: bad value '5d' for --duration: seconds, or a number with s, m "
                                      "or h" + help;
    QTest::newRow("interval fraction") << QStringList{"-i", "0.5"} << 2 << ""
                                       << "taravox_read: bad value '0.5' for --interval: a whole number of seconds, "
                                          "1 to 86400" + help;
    QTest::newRow("format") << QStringList{"-f", "xml"} << 2 << ""
                            << "taravox_read: bad value 'xml' for --format: csv, jsonl or influx" + help;
    QTest::newRow("plot type") << QStringList{"--plot", "run.jpg"} << 2 << ""
                               << "taravox_read: --plot 'run.jpg': the file name must end in .png or .svg" + help;
    QTest::newRow("a word too many") << QStringList{"--serial", "COM1", "now"} << 2 << ""
                                     << "taravox_read: unexpected argument 'now'" + help;
    // Only the major number is fixed, so a new minor version does not break the test.
    QTest::newRow("version") << QStringList{"-V"} << 0 << "taravox_read 1." << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: " << "";
}

// The arguments go in as they stand, without serial(), and no request may reach the simulated
// counter: each of these runs is over before any polling.
void TestReaderOutput::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    const auto run = readertest::runToEnd(arguments);
    QCOMPARE(run->exitCode(), exitCode);
    QVERIFY2(run->output().startsWith(out.toLatin1()), run->output().constData());
    QCOMPARE(run->errors(), err);
    QCOMPARE(sim_->requests(), 0);
}

void TestReaderOutput::plot_data()
{
    QTest::addColumn<QString>("name");
    QTest::newRow("PNG") << "run.png";
    QTest::newRow("SVG") << "run.svg";
}

// Switches the simulated counter to silence and back while the reader runs, and uses the rows it
// prints as the clock for that. The exact list of statuses then proves that the gap lies where the
// plot is expected to show it.
void TestReaderOutput::plot()
{
    QFETCH(QString, name);

    // Two readings, a gap of two failed polls, and a reading again.
    ReaderRun run(serial() << "-n" << "5" << "--plot" << file(name.toLatin1()) << "-q");
    run.start();
    // Each switch is made right after a row has arrived, in the pause before the next poll, so
    // that it does not hit a poll halfway.
    QVERIFY(run.waitForRows(2));
    sim_->setMode(*ReplyMode::parse("silent"));
    QVERIFY(run.waitForRows(4));
    sim_->setMode(*ReplyMode::parse("reply"));
    QVERIFY(run.finish(20000));
    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(run.errors(), QString());
    const QList<readertest::CsvRow> rows = run.rows();
    QCOMPARE(readertest::statuses(rows), (QStringList{"ok", "ok", "no-reply", "no-reply", "ok"}));

    const QString path = file(name.toLatin1());
    // The title names the link and the time span of the run's rows.
    const auto clock = [](const readertest::CsvRow &row) {
        // The row's time ends in Z, so it is parsed as UTC and printed as UTC. The title must
        // therefore show UTC as well, whatever the machine's time zone.
        return QDateTime::fromString(row.time, Qt::ISODateWithMs).toString(QStringLiteral("HH:mm:ss"));
    };
    if (name.endsWith(QLatin1String(".svg"))) {
        QSvgRenderer svg(path);
        QVERIFY(svg.isValid());
        QCOMPARE(svg.viewBoxF(), QRectF(0, 0, 1200, 600));
        // The title and labels are searched for in the raw file, so they must be stored as text
        // there and not as drawn outlines.
        const QByteArray text = readFile(path);
        QVERIFY(text.contains(QStringLiteral("Taravox counter, serial %1").arg(serial().last()).toUtf8()));
        QVERIFY(text.contains(clock(rows.first()).toLatin1()));
        QVERIFY(text.contains(clock(rows.last()).toLatin1()));
        QVERIFY(text.contains("frequency (Hz)") && text.contains("49 380"));
    } else {
        QImage image;
        // Naming the format makes Qt decode the file as PNG, so the content has to match the
        // suffix.
        QVERIFY(image.load(path, "PNG"));
        QCOMPARE(image.size(), QSize(1200, 600));
        // Drawn in colour: the readings' line, and the marks of the failed polls.
        bool line = false, marks = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // Black, white and grey have equal channels and a difference of 0, so axes and
                // text do not count. A difference above 100 needs a clearly blue pixel here and a
                // clearly red one in the next line.
                line = line || c.blue() - c.red() > 100;
                marks = marks || c.red() - c.blue() > 100;
            }
        }
        QVERIFY(line);
        QVERIFY(marks);
    }
}

// Starts a QCoreApplication without a GUI, so the test also runs where there is no display.
QTEST_GUILESS_MAIN(TestReaderOutput)
#include "tst_reader_output.moc"
