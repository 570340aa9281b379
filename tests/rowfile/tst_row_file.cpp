// The row file as a long run leaves it: a file a day by each row's UTC
// time, one header per file however often the run restarts, and no row
// glued onto a line that a power cut left torn.
#include "file_pattern.h"
#include "options.h"
#include "row_writer.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using rowfile::FilePattern;
using rowfile::RowWriter;

using Files = QMap<QString, QByteArray>;   // name in the folder, contents

namespace {

// The text must carry "Z" or an offset such as "+01:00", which pins the instant; without one Qt
// would read it as local time and the result would depend on the machine's time zone.
qint64 at(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODateWithMs).toMSecsSinceEpoch();
}

// A file that cannot be opened yields "<missing>" and not an empty array, so a comparison tells a
// file that was never made from one that exists but is empty.
QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

}  // namespace

// Qt Test runs each test slot once per row of the slot with the same name plus "_data". The three
// pairs cover the pattern alone, the writer working on a real folder, and the command line option
// that takes the pattern.
class TestRowFile : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void patterns_data();
    void patterns();
    void files_data();
    void files();
    void usage_data();
    void usage();
};

void TestRowFile::patterns_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<QString>("time");
    QTest::addColumn<QString>("name");   // empty: refused

    QTest::newRow("no fields") << "run.csv" << "2027-01-02T10:00:00Z" << "run.csv";
    QTest::newRow("a day") << "%Y-%m-%d.csv" << "2027-01-02T10:00:00Z" << "2027-01-02.csv";
    QTest::newRow("the last ms of a year") << "%Y-%m-%d.csv" << "2026-12-31T23:59:59.999Z" << "2026-12-31.csv";
    QTest::newRow("midnight") << "%Y-%m-%d.csv" << "2027-01-01T00:00:00.000Z" << "2027-01-01.csv";
    // The offset makes the difference here: 00:30 at +01:00 is 23:30 UTC of the day before, so the
    // name carries 2026-12-31.
    QTest::newRow("UTC, not local") << "%Y-%m-%d" << "2027-01-01T00:30:00+01:00" << "2026-12-31";
    QTest::newRow("an hour") << "%Y%m%d-%H" << "2027-01-02T07:59:59Z" << "20270102-07";
    QTest::newRow("a folder a month") << "/data/%Y-%m/%d.csv" << "2027-02-28T12:00:00Z" << "/data/2027-02/28.csv";
    // "%%" stands for one percent sign and does not swallow what follows: "100%%-%d.csv" is read
    // as "100", "%", "-", the day "02", ".csv".
    QTest::newRow("percent") << "100%%-%d.csv" << "2027-01-02T10:00:00Z" << "100%-02.csv";
    QTest::newRow("unknown field") << "%Y-%j.csv" << "2027-01-02T10:00:00Z" << "";
    QTest::newRow("minutes are not a field") << "%M.csv" << "2027-01-02T10:00:00Z" << "";
    // A percent sign as the last character has no letter to form a field with, so the pattern is
    // refused and not taken literally.
    QTest::newRow("a lone percent at the end") << "run%" << "2027-01-02T10:00:00Z" << "";
}

void TestRowFile::patterns()
{
    QFETCH(QString, pattern);
    QFETCH(QString, time);
    QFETCH(QString, name);
    QString error;
    const auto parsed = FilePattern::parse(pattern, error);
    // For a refused pattern the error has to quote the pattern itself, so that the user can see
    // which text was meant.
    if (name.isEmpty()) {
        QVERIFY(!parsed);
        QVERIFY2(error.contains(pattern), qPrintable(error));
        return;
    }
    QVERIFY2(parsed, qPrintable(error));
    // The name is made from milliseconds since the epoch, which hold no time zone; whatever offset
    // the row's text had is gone by now.
    QCOMPARE(parsed->nameAt(at(time.toLatin1().constData())), name);
}

void TestRowFile::files_data()
{
    QTest::addColumn<QString>("pattern");
    QTest::addColumn<Files>("before");   // files there at the start
    QTest::addColumn<QStringList>("times");                  // one row each, "r1", "r2", ...
    QTest::addColumn<Files>("after");

    // This has to match byte for byte what writeHeader() puts down for the Csv format. The rows
    // "r1", "r2" need no such columns, because writeRow() is expected to store the bytes it is
    // given unchanged.
    const QByteArray head = "time,status,frequency_hz,gate_ms,record\n";
    QTest::newRow("midnight: a new file with its own header")
        << "%Y-%m-%d.csv" << Files{}
        << QStringList{"2026-12-31T23:59:59.000Z", "2027-01-01T00:00:00.000Z", "2027-01-01T00:00:01.000Z"}
        << Files{{"2026-12-31.csv", head + "r1\n"}, {"2027-01-01.csv", head + "r2\nr3\n"}};
    QTest::newRow("a restart appends to today's file, no second header")
        << "%Y-%m-%d.csv" << Files{{"2027-01-02.csv", head + "old\n"}}
        << QStringList{"2027-01-02T10:00:00.000Z"}
        << Files{{"2027-01-02.csv", head + "old\nr1\n"}};
    // The torn text is kept, not cut off: a line end goes after "09:59:5" and "r1" starts on its
    // own line. Without it the file would hold the single line "2027-01-02T09:59:5r1".
    QTest::newRow("a torn last line is ended first")
        << "%Y-%m-%d.csv" << Files{{"2027-01-02.csv", head + "old\n2027-01-02T09:59:5"}}
        << QStringList{"2027-01-02T10:00:00.000Z"}
        << Files{{"2027-01-02.csv", head + "old\n2027-01-02T09:59:5\nr1\n"}};
    // The torn file is not the one in use at first. Row one goes to a new file for 2 January, and
    // only the change of day at row two reaches "r0", so the line end has to be added on every
    // switch of file, not just at the start.
    QTest::newRow("a torn file of another day")
        << "%Y-%m-%d.csv" << Files{{"2027-01-03.csv", head + "r0"}}
        << QStringList{"2027-01-02T23:59:59.000Z", "2027-01-03T00:00:00.000Z"}
        << Files{{"2027-01-02.csv", head + "r1\n"}, {"2027-01-03.csv", head + "r0\nr2\n"}};
    // Existing is not enough to skip the header: a file of zero bytes is treated like a new one.
    QTest::newRow("an empty file gets the header")
        << "%Y-%m-%d.csv" << Files{{"2027-01-02.csv", ""}} << QStringList{"2027-01-02T10:00:00.000Z"}
        << Files{{"2027-01-02.csv", head + "r1\n"}};
    QTest::newRow("a folder of its own is made")
        << "%Y/%m-%d.csv" << Files{} << QStringList{"2027-01-02T10:00:00.000Z"}
        << Files{{"2027/01-02.csv", head + "r1\n"}};
    // The pattern has a percent sign but no time field, so both days give "100%.csv" and the
    // second row must not bring a second header.
    QTest::newRow("a percent sign in a name without fields")
        << "100%%.csv" << Files{} << QStringList{"2026-12-31T23:59:59.000Z", "2027-01-01T00:00:00.000Z"}
        << Files{{"100%.csv", head + "r1\nr2\n"}};
    QTest::newRow("no fields: one file across midnight, torn line ended")
        << "run.csv" << Files{{"run.csv", head + "r"}}
        << QStringList{"2026-12-31T23:59:59.000Z", "2027-01-01T00:00:00.000Z"}
        << Files{{"run.csv", head + "r\nr1\nr2\n"}};
}

void TestRowFile::files()
{
    QFETCH(QString, pattern);
    QFETCH(Files, before);
    QFETCH(QStringList, times);
    QFETCH(Files, after);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // These files are written straight into the temporary folder, so a name in "before" cannot
    // include a subfolder: opening it would fail, since nothing here makes one.
    for (auto it = before.cbegin(); it != before.cend(); ++it) {
        QFile f(dir.filePath(it.key()));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(it.value());
    }
    // The run opens the file of its start, which is the first row's here.
    {
        // The block ends the writer's life before any file is read back, so the comparison sees
        // what a finished run leaves behind.
        RowWriter writer;
        const QString path = dir.filePath(pattern);
        QCOMPARE(writer.open(path), RowWriter::Result::Written);
        // The result is Written even where the file already has its header, as in the restart row;
        // only the file contents show whether a second one was added.
        QCOMPARE(writer.writeHeader(rows::RowFormat::Csv), RowWriter::Result::Written);
        for (qsizetype i = 0; i < times.size(); ++i)
            QCOMPARE(writer.writeRow("r" + QByteArray::number(i + 1) + "\n", at(times[i].toLatin1().constData())),
                     RowWriter::Result::Written);
    }
    // The file of the day the test runs on, opened at the start, is left
    // empty or as it was: only the rows' files count.
    QString error;
    // The bare pattern is used, without the temporary folder, so the name compares directly with
    // the relative names below. The result is dereferenced unchecked, so the rows of files_data()
    // must hold valid patterns only.
    const QString today = FilePattern::parse(pattern, error)->nameAt(QDateTime::currentMSecsSinceEpoch());
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        QCOMPARE(readAll(dir.filePath(it.key())), it.value());
    QDirIterator files(dir.path(), QDir::Files, QDirIterator::Subdirectories);
    // The loop above finds missing or wrong files; this one finds extra ones. It descends into
    // subfolders because a pattern such as "%Y/%m-%d.csv" makes them.
    while (files.hasNext()) {
        const QString name = QDir(dir.path()).relativeFilePath(files.next());
        if (!after.contains(name) && name != today)
            QFAIL(qPrintable("a file nobody asked for: " + name));
    }
}

void TestRowFile::usage_data()
{
    QTest::addColumn<QString>("output");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("a day") << "/var/lib/taravox/bench1/%Y-%m-%d.csv" << true;
    QTest::newRow("percent") << "100%%.csv" << true;
    QTest::newRow("unknown field") << "%Y-%j.csv" << false;
    QTest::newRow("a lone percent") << "run%" << false;
}

void TestRowFile::usage()
{
    QFETCH(QString, output);
    QFETCH(bool, accepted);
    // The first element takes the place of the program's name, as in argv, so the options start at
    // the second.
    const recorder::CommandLine c = recorder::parseCommandLine({"taravox_read", "-o", output});
    QCOMPARE(c.action, accepted ? recorder::CommandLine::Read : recorder::CommandLine::UsageError);
    // The option was given as "-o", yet the message has to use the long name "--output" and quote
    // the refused value.
    if (!accepted)
        QVERIFY2(c.text.contains(output) && c.text.contains("--output"), qPrintable(c.text));
}

// No window is involved, so the guiless main is enough and the test runs without a display.
QTEST_GUILESS_MAIN(TestRowFile)
#include "tst_row_file.moc"
