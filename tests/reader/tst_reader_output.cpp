// Where taravox_read's rows and words go, and how a run ends when they
// cannot go there: files appended to with their header, a full disk, a
// closed pipe, standard error on a terminal or not, usage errors, and the
// plot drawn at the end. The real program reads the simulated serial counter.
#include "reader_run.h"
#include "serial_counter_sim.h"

#include <QDateTime>
#include <QImage>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <pty.h>
#include <sys/resource.h>
#include <termios.h>

#include <memory>

using readertest::ReaderRun;
using serial_sim::ReplyMode;
using serial_sim::SerialCounterSim;

namespace {

// Runs taravox_read as a child process and checks what its caller can observe: exit code,
// messages, file contents and how many requests reached the counter. init() builds a new simulator
// and folder for each data row, serial() and file() turn them into arguments, and ReaderRun starts
// the program and gathers its output. ReaderRun takes in standard error only in finish(), so
// errors() means something only after that. A child process modifier set between construction and
// start() redirects descriptors or sets limits, and replaces the one that ReaderRun's constructor
// installs.
const QByteArray Header = "time,status,frequency_hz,gate_ms,record\n";

// Gives an empty array both for an empty file and for one that cannot be opened, so a caller has
// to check for content that an empty result would fail.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace

class TestReaderOutput : public QObject {
    Q_OBJECT
    std::unique_ptr<SerialCounterSim> sim_;
    std::unique_ptr<QTemporaryDir> dir_;
    // Returns a new list on each call, so a test can append its own options with << and still take
    // the port's path from serial().last() afterwards.
    QStringList serial() const { return {QStringLiteral("--serial"), QString::fromStdString(sim_->slavePath())}; }
    QString file(const char *name) const { return dir_->filePath(QLatin1String(name)); }

private Q_SLOTS:
    // Qt Test calls this before each data row, so files and request counts of one row cannot reach
    // the next. If a check here fails, the row's test function is not run.
    void init()
    {
        sim_ = std::make_unique<SerialCounterSim>();
        QVERIFY2(sim_->isValid(), sim_->errorString().c_str());
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }
    // Runs after a failed row too. The ReaderRun is local to the test function, so its destructor
    // has already killed a reader still running before the port and the folder go away.
    void cleanup()
    {
        sim_.reset();
        dir_.reset();
    }

    void appendsToFile_data();
    void appendsToFile();
    void outputThatCannotBeWritten_data();
    void outputThatCannotBeWritten();
    void closedPipeEndsQuietly();
    void standardError_data();
    void standardError();
    void usage_data();
    void usage();
    void plot_data();
    void plot();
};

void TestReaderOutput::appendsToFile_data()
{
    // The "-" is needed because an empty array already means a file that exists with no bytes in
    // it.
    QTest::addColumn<QByteArray>("before");   // the file's content; "-" for no file
    QTest::addColumn<QString>("format");
    QTest::addColumn<bool>("header");         // whether the run adds a header

    const QByteArray earlier = Header + "2026-12-30T08:15:02.123Z,ok,49380,250,fa3039\n";
    QTest::newRow("new file") << QByteArray("-") << "csv" << true;
    QTest::newRow("empty file") << QByteArray() << "csv" << true;
    // The file begins with the header already, so the run must add rows alone; a second header
    // further down would read as a row.
    QTest::newRow("an earlier run's rows") << earlier << "csv" << false;
    QTest::newRow("JSON lines, new file") << QByteArray("-") << "jsonl" << false;
}

void TestReaderOutput::appendsToFile()
{
    QFETCH(QByteArray, before);
    QFETCH(QString, format);
    QFETCH(bool, header);

    const QString path = file("rows");
    if (before != "-") {
        // The inner scope closes and flushes the file before the reader opens it.
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
    }
    const auto run = readertest::runToEnd(serial() << "-n" << "2" << "-f" << format << "-o" << path);
    QCOMPARE(run->exitCode(), 0);
    QCOMPARE(run->output(), QByteArray());   // nothing on standard output
    QVERIFY(run->errors().startsWith(QStringLiteral("taravox_read: reading the serial counter on %1, writing %2 to %3\n")
                                         .arg(serial().last(), format == "csv" ? "CSV" : "JSON lines", path)));

    const QByteArray content = readFile(path);
    QVERIFY2(content.startsWith(before == "-" ? QByteArray() : before), content.constData());
    // What this run appended, cut off behind the old content that was just found unchanged.
    const QByteArray added = content.mid(before == "-" ? 0 : before.size());
    QCOMPARE(added.startsWith(Header), header);
    // Two rows from -n 2, plus one line where a header is due: 3 newlines for a new CSV file, 2
    // after earlier rows.
    QCOMPARE(added.count('\n'), 2 + (header ? 1 : 0));
    // Counts headers over the whole file: 1 for CSV, whichever run wrote it, and 0 for JSON lines.
    QCOMPARE(content.count("time,status"), qsizetype(header || before.startsWith("time") ? 1 : 0));
}

void TestReaderOutput::outputThatCannotBeWritten_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<QString>("format");
    QTest::addColumn<long>("sizeLimit");   // RLIMIT_FSIZE for the reader, 0 for none
    QTest::addColumn<QString>("message");

    // /dev/full opens normally and fails each write with ENOSPC, so the error comes from writing
    // and not from opening.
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

void TestReaderOutput::outputThatCannotBeWritten()
{
    QFETCH(QString, output);
    QFETCH(QString, format);
    QFETCH(long, sizeLimit);
    QFETCH(QString, message);

    const QString path = output.startsWith(QLatin1Char('/')) ? output : dir_->filePath(output);
    // Without -n the reader has no poll count to stop at, so the failed output must be what ends
    // it. -q keeps its usual lines off standard error, which is compared whole below.
    ReaderRun run(serial() << "-f" << format << "-o" << path << "-q");
    if (sizeLimit) {
        // Runs in the child just before exec, so the limit binds the reader and not this test. A
        // write beyond RLIMIT_FSIZE raises SIGXFSZ, which by default kills the process; exit code
        // 1 needs a reader that survives the signal and sees EFBIG, "File too large".
        run.process().setChildProcessModifier([sizeLimit] {
            const rlimit limit{rlim_t(sizeLimit), rlim_t(sizeLimit)};
            ::setrlimit(RLIMIT_FSIZE, &limit);
        });
    }
    run.start();
    // False on a timeout and also when a signal killed the reader, so either fails here and not at
    // the exit code.
    QVERIFY(run.finish(20000));
    QCOMPARE(run.exitCode(), 1);
    // The folder's path is known only at run time, so it is put in for FILE here.
    QCOMPARE(run.errors(), QString(message).replace(QStringLiteral("FILE"), path) + QLatin1Char('\n'));
    // Whatever reached the file is whole rows.
    if (sizeLimit) {
        // The header takes 40 bytes. With rows of 45 bytes, like the sample in appendsToFile_data,
        // two rows end at byte 130 and a third would end at 175, past the limit of 140. The
        // content must still end in a newline, so the part of the third row that fitted may not
        // stay behind.
        const QByteArray content = readFile(path);
        QVERIFY2(content.endsWith('\n'), content.constData());
        QCOMPARE(readertest::statuses(readertest::csvRows(content)), (QStringList{"ok", "ok"}));
        QCOMPARE(sim_->requests(), 3);   // the third poll's row is the one that did not fit
    }
    // A file that cannot be opened must end the run before the first poll. In the other cases the
    // port was in use and has to be released, which the simulator may notice a little later, hence
    // the retry.
    if (message.contains(QLatin1String("cannot open")))
        QCOMPARE(sim_->requests(), 0);   // the port was left alone
    else
        QTRY_VERIFY(sim_->hungUp());
}

void TestReaderOutput::closedPipeEndsQuietly()
{
    // As `taravox_read | head -2`: the reader of the pipe goes away.
    int pipe[2];
    // dup2 makes a standard output that stays open across exec, while the child's copies of both
    // original descriptors close there. If the reader inherited the read end, the pipe would not
    // count as closed when the test closes its own.
    QVERIFY(::pipe2(pipe, O_CLOEXEC) == 0);   // the reader holds only its end
    ReaderRun run(serial());
    // QProcess has connected its own channels by the time the modifier runs, so this overrides
    // them: the rows go to the pipe and run.output() stays empty.
    run.process().setChildProcessModifier([pipe] { ::dup2(pipe[1], STDOUT_FILENO); });
    run.start();
    ::close(pipe[1]);
    QByteArray rows;
    char buffer[512];
    while (rows.count('\n') < 3) {   // the header and two rows
        // A read may return part of a row or several rows, hence the count of newlines. The test
        // has closed its write end above, so a reader that dies early gives 0 here and not an
        // endless wait.
        const ssize_t k = ::read(pipe[0], buffer, sizeof buffer);
        QVERIFY(k > 0);
        rows.append(buffer, k);
    }
    ::close(pipe[0]);
    // The reader learns of the closed pipe when it next writes. By default SIGPIPE would kill it
    // then, and finish() would return false.
    QVERIFY(run.finish());
    QCOMPARE(run.exitCode(), 0);
    const QStringList lines = run.errors().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    QVERIFY2(!run.errors().contains(QLatin1String("cannot")), qPrintable(run.errors()));
    // Standard error is that of a normal run: the opening line, the poll counts as lines[1], and
    // the frequency statistics.
    QVERIFY2(lines.size() == 3 && lines[1].contains(QLatin1String(" polls, ")), qPrintable(run.errors()));
    QTRY_VERIFY(sim_->hungUp());
}

void TestReaderOutput::standardError_data()
{
    QTest::addColumn<bool>("terminal");
    QTest::addColumn<bool>("quiet");

    QTest::newRow("a terminal") << true << false;
    QTest::newRow("a pipe") << false << false;
    QTest::newRow("a terminal, quiet") << true << true;
    QTest::newRow("a pipe, quiet") << false << true;
}

void TestReaderOutput::standardError()
{
    QFETCH(bool, terminal);
    QFETCH(bool, quiet);

    int master = -1, slave = -1;
    // Opened in the pipe cases too, where nothing is written to it and the read loop below ends at
    // once.
    QVERIFY(::openpty(&master, &slave, nullptr, nullptr, nullptr) == 0);
    QStringList arguments = serial() << "-n" << "3";
    if (quiet)
        arguments << "-q";
    ReaderRun run(arguments);
    // Only standard error becomes a terminal; the rows still come through QProcess, so run.rows()
    // works in both cases.
    if (terminal)
        run.process().setChildProcessModifier([slave] { ::dup2(slave, STDERR_FILENO); });
    run.start();
    QVERIFY(run.finish());
    ::close(slave);
    QByteArray seen;
    char buffer[4096];
    // On Linux the master gives what is buffered and then fails with EIO once no slave descriptor
    // is open, which ends the loop. That is why the test closes its own slave first; left open,
    // the read would wait forever.
    for (ssize_t k; (k = ::read(master, buffer, sizeof buffer)) > 0;)
        seen.append(buffer, k);
    ::close(master);
    // With a pipe the text went to QProcess and not to the pseudo-terminal.
    if (!terminal)
        seen = run.errors().toLocal8Bit();

    QCOMPARE(run.exitCode(), 0);
    QCOMPARE(readertest::statuses(run.rows()), (QStringList{"ok", "ok", "ok"}));
    if (quiet) {
        QCOMPARE(seen, QByteArray());
        return;
    }
    // A terminal by default turns \n into \r\n, so these checks look for pieces of text within a
    // line and not for line ends.
    QVERIFY2(seen.startsWith("taravox_read: reading the serial counter on "), seen.constData());
    QVERIFY2(seen.contains("taravox_read: 3 polls, 3 ok, 0 failed"), seen.constData());
    QVERIFY2(seen.contains("taravox_read: frequency_hz over 3 ok rows: min 49380, mean 49380.0, max 49380, "
                           "standard deviation 0.0"),
             seen.constData());
    // The status line, redrawn in place, only where escape codes mean something.
    const bool status = seen.contains("\r\033[K0:00:0") && seen.contains(" rows, last 49 380 Hz, 0:00:0")
                        && seen.contains(" left");
    // Checked both ways: the terminal must get the status line and the pipe must not. The \r\033[K
    // goes back to the first column and erases the line.
    QVERIFY2(status == terminal, seen.constData());
    // Stricter for the pipe: not one escape or carriage return may end up in a log.
    QCOMPARE(seen.contains('\033') || seen.contains('\r'), terminal);
}

void TestReaderOutput::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");   // a start of standard output
    QTest::addColumn<QString>("err");   // all of standard error

    // A QString, since the rows below join it to literals with +, which two plain literals do not
    // allow.
    const QString help = QStringLiteral("; see 'taravox_read --help'\n");
    QTest::newRow("unknown option") << QStringList{"--rate", "2"} << 2 << ""
                                    << "taravox_read: unknown option 'rate'" + help;
    QTest::newRow("both links") << QStringList{"--usb", "--serial", "COM1"} << 2 << ""
                                << "taravox_read: --usb and --serial exclude each other" + help;
    QTest::newRow("no port") << QStringList{"--serial"} << 2 << ""
                             << "taravox_read: missing value after '--serial'" + help;
    // Messages name the long option even when the short one was given: -n is reported as --count.
    QTest::newRow("no polls") << QStringList{"-n", "0"} << 2 << ""
                              << "taravox_read: bad value '0' for --count: a whole number of polls, 1 or more" + help;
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
    QTest::newRow("a word too many") << QStringList{"--usb", "now"} << 2 << ""
                                     << "taravox_read: unexpected argument 'now'" + help;
    QTest::newRow("version") << QStringList{"-V"} << 0 << "taravox_read 1." << "";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "Usage: " << "";
}

void TestReaderOutput::usage()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);

    const auto run = readertest::runToEnd(arguments);
    QCOMPARE(run->exitCode(), exitCode);
    // Only the start is compared, so the help text and the minor version can change without
    // touching the table.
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

void TestReaderOutput::plot()
{
    QFETCH(QString, name);

    // Two readings, a gap of two failed polls, and a reading again.
    ReaderRun run(serial() << "-n" << "5" << "--plot" << file(name.toLatin1()) << "-q");
    run.start();
    // Waits for rows already written, so that the mode changes between polls: rows 1 and 2 are ok,
    // 3 and 4 go unanswered, 5 is ok again. A switch that came too late would show in the statuses
    // below.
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
        // The trailing Z makes this a UTC time and toString keeps it so; the plot's title must
        // therefore give UTC as well.
        return QDateTime::fromString(row.time, Qt::ISODateWithMs).toString(QStringLiteral("HH:mm:ss"));
    };
    if (name.endsWith(QLatin1String(".svg"))) {
        QSvgRenderer svg(path);
        QVERIFY(svg.isValid());
        QCOMPARE(svg.viewBoxF(), QRectF(0, 0, 1200, 600));
        const QByteArray text = readFile(path);
        // Finding the title among the file's bytes needs an SVG that holds its words as text and
        // not as drawn outlines.
        QVERIFY(text.contains(QStringLiteral("Taravox counter, serial %1").arg(serial().last()).toUtf8()));
        QVERIFY(text.contains(clock(rows.first()).toLatin1()));
        QVERIFY(text.contains(clock(rows.last()).toLatin1()));
        QVERIFY(text.contains("frequency (Hz)") && text.contains("49 380"));
    } else {
        QImage image;
        QVERIFY(image.load(path, "PNG"));
        QCOMPARE(image.size(), QSize(1200, 600));
        // Drawn in colour: the readings' line, and the marks of the failed polls.
        bool line = false, marks = false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor c = image.pixelColor(x, y);
                // White, black and greys have equal red and blue and so count for neither; the two
                // must differ by more than 100 of 255.
                line = line || c.blue() - c.red() > 100;
                marks = marks || c.red() - c.blue() > 100;
            }
        }
        QVERIFY(line);
        QVERIFY(marks);
    }
}

// Starts a core application without a GUI, so the tests need no display.
QTEST_GUILESS_MAIN(TestReaderOutput)
#include "tst_reader_output.moc"
