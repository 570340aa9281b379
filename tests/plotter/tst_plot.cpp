// taravox_plot on made-up recordings of a minute to weeks, read back from
// the pictures it draws: the band and the line follow the readings, gaps
// stay gaps and failed polls show; the time axis and the legend say what the
// picture holds; and how it takes lines that are not rows, its options, and
// files it cannot read or write.
#include "synthetic_recording.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSvgRenderer>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

#include <algorithm>
#include <memory>

// Lets a Recording travel in a QVariant, which the data tables need for addColumn and QFETCH. It
// has to stand outside any namespace and before the first such use.
Q_DECLARE_METATYPE(synthetic::Recording)

using rows::RowFormat;
using synthetic::Recording;
using synthetic::Stretch;

namespace {

// The program under test, its path supplied by the build. It runs as a process of its own, so the
// tests see what a user sees: exit status, messages and the file written.
const QString PlotProgram = QStringLiteral(TARAVOX_PLOT);

// The exit code of -1 stands for a program that did not start or that crashed. No test expects it,
// so such a run fails the first check of the status.
struct Drawn {
    int exitCode = -1;
    QByteArray output;
    QString errors;
};

Drawn draw(const QStringList &arguments, const QByteArray &input = {},
           const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment())
{
    QProcess p;
    p.setProcessEnvironment(environment);
    p.start(PlotProgram, arguments);
    if (!p.waitForStarted(5000))
        return {};
    p.write(input);
    // Closing the channel gives the program an end of file on its standard input. Without it, a
    // run that reads from there would wait for more until the time limit, even when the input is
    // empty.
    p.closeWriteChannel();
    p.waitForFinished(120000);
    // A crash has no meaningful exit code and is reported as -1, so it cannot pass for one of the
    // statuses the tests look for.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput(),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

// A file that cannot be opened reads as empty, so a missing picture shows up in the caller's check
// of the content.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    // True only when the whole content was taken; a short write counts as a failure. An existing
    // file is replaced.
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}

// The texts of an SVG, one for each text element.
QStringList svgTexts(const QByteArray &svg)
{
    // Matches the characters right before a closing text tag, which have no markup between them.
    // Entities are left as they stand in the file.
    static const QRegularExpression text(QStringLiteral(">([^<>]+)</text>"));
    QStringList texts;
    for (const auto &m : text.globalMatch(QString::fromUtf8(svg)))
        texts << m.captured(1).trimmed();
    return texts;
}

// What one pixel column of the chart shows, between its top and its bottom.
struct ColumnPixels {
    // -1 means nothing of the kind was seen in the column; line() and band() rest on that.
    // lineMiddle() has a meaning only where line() is true.
    int lineTop = -1, lineBottom = -1;   // the mean's line
    int bandTop = -1, bandBottom = -1;   // the band where the line does not cover it
    int markGreen = 256;                 // the darkest failure mark's green: lower is darker
    bool line() const { return lineTop >= 0; }
    bool band() const { return bandTop >= 0; }
    bool mark() const { return markGreen < 256; }
    double lineMiddle() const { return (lineTop + lineBottom) / 2.0; }
};

// The chart lies between the legend above y 80 and the time axis below 522.
std::vector<ColumnPixels> columnsOf(const QImage &image)
{
    std::vector<ColumnPixels> columns(std::size_t(image.width()));
    for (int x = 0; x < image.width(); ++x) {
        ColumnPixels &c = columns[std::size_t(x)];
        // Only rows 81 to 521 are read, so the samples in the legend and the labels of the axis
        // are not taken for data.
        for (int y = 81; y < 522; ++y) {
            const QColor p = image.pixelColor(x, y);
            // The two blues cannot be confused. The line needs blue to exceed red by more than
            // 100, while the band's 0xf0 and 0xb4 differ by only 60. The band's own test allows
            // for 15 either way in each channel.
            const bool line = p.blue() - p.red() > 100 && p.red() < 0x70;
            const bool band = std::abs(p.red() - 0xb4) < 16 && std::abs(p.green() - 0xcc) < 16
                              && std::abs(p.blue() - 0xf0) < 16;
            if (line) {
                // Rows are read from the top down, so the first hit fixes the top and each later
                // one moves the bottom.
                c.lineTop = c.lineTop < 0 ? y : c.lineTop;
                c.lineBottom = y;
            }
            if (band) {
                c.bandTop = c.bandTop < 0 ? y : c.bandTop;
                c.bandBottom = y;
            }
            // Failure marks are reddish and looked for only in the lowest rows, 508 to 521. The
            // smallest green in the column is kept, so one dark pixel is enough to make the mark
            // count as dark.
            if (y >= 508 && p.red() - p.blue() > 40 && p.red() > 0xb0)
                c.markGreen = std::min(c.markGreen, p.green());
        }
    }
    return columns;
}

// Pixel columns from the first to the last that shows the line: where the
// run starts and ends.
struct RunSpan {
    // at() turns a fraction of the run into a pixel column: with first 100 and last 1100, at(0.5)
    // is 600. Because the axis is linear in time, the fractions of a Recording's pause and failing
    // stretch can be used directly, provided the run starts and ends with a reading.
    int first = -1, last = -1;
    int at(double fraction) const { return first + int(fraction * (last - first)); }
};

RunSpan lineSpan(const std::vector<ColumnPixels> &columns)
{
    RunSpan s;
    for (int x = 0; x < int(columns.size()); ++x) {
        if (columns[std::size_t(x)].line()) {
            s.first = s.first < 0 ? x : s.first;
            s.last = x;
        }
    }
    return s;
}

// Takes the columns from FROM up to but not including TO and skips those without a line. A median
// is not disturbed by a few odd columns beside a gap. It returns -1 when no column shows the line,
// which callers must not take for a height.
double medianLine(const std::vector<ColumnPixels> &columns, int from, int to)
{
    std::vector<double> ys;
    for (int x = from; x < to; ++x)
        if (columns[std::size_t(x)].line())
            ys.push_back(columns[std::size_t(x)].lineMiddle());
    std::sort(ys.begin(), ys.end());
    return ys.empty() ? -1 : ys[ys.size() / 2];
}

// A week of readings every 5 s: drifting up by 4 kHz, scattered by 500 Hz
// either way, a failed poll now and then, a pause of the recording on the
// third day and the counter away for hours on the fifth.
Recording noisyWeek()
{
    Recording r;
    r.intervalMs = 5000;
    // 120960 polls in all, so in a chart of about a thousand columns each column stands for more
    // than a hundred readings and has a range to show.
    r.polls = 7 * 86400 / 5;
    r.driftHz = 4000;
    r.noiseHz = 500;
    r.failEvery = 997;
    // Fractions of the whole run: 0.30 to 0.34 of seven days is day 2.1 to 2.4, nearly seven hours
    // without rows. The failing stretch below lasts a little over three hours, in which there are
    // rows but no readings.
    r.pause = Stretch{0.30, 0.34};
    r.failing = Stretch{0.60, 0.62};
    return r;
}

Recording flatRun(qint64 polls, qint64 intervalMs)
{
    Recording r;
    // The titles, spans and bounds expected further down are worked out from this start at 08:00
    // UTC; moving it means changing them too. Neither noise nor failures are set here, and callers
    // add what they need.
    r.start = QDateTime(QDate(2026, 12, 30), QTime(8, 0), Qt::UTC);
    r.polls = polls;
    r.intervalMs = intervalMs;
    r.baseHz = 49380;
    return r;
}

}  // namespace

// Each test writes its input into a fresh folder, runs the program on it and reads the picture
// back: a PNG by the colours of its pixels, an SVG by its texts.
class TestPlot : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir_;
    QString file(const QString &name) const { return dir_->filePath(name); }
    // Draws the recording from a CSV file into NAME; the exit status.
    Drawn drawRecording(const Recording &r, const QString &name, QStringList extra = {})
    {
        // The input always goes to rows.csv, so a second call in one test replaces it. The extra
        // options come before -o and the file. If the rows cannot be written, the default Drawn
        // with its -1 comes back.
        const QString rows = file(QStringLiteral("rows.csv"));
        if (!writeFile(rows, synthetic::rows(r)))
            return {};
        return draw(extra << QStringLiteral("-o") << file(name) << rows);
    }

private Q_SLOTS:
    void init()
    {
        // Qt Test calls init() before each test and each row of its data. Replacing the old folder
        // deletes it with its contents, so no picture left by one row can satisfy the next.
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
    }

    void noisyWeekFollowsTheDrift();
    void flatRunIsOneLine();
    void svg_data();
    void svg();
    void timeAxis_data();
    void timeAxis();
    void longTitleGivesWayInTheMiddle();
    void samePictureWhateverTheInput_data();
    void samePictureWhateverTheInput();
    void linesThatAreNotRows_data();
    void linesThatAreNotRows();
    void fromAndTo_data();
    void fromAndTo();
    void timesWithoutAnOffsetAreUtc_data();
    void timesWithoutAnOffsetAreUtc();
    void exitStatus_data();
    void exitStatus();
    void outputNeverWritesThroughALink_data();
    void outputNeverWritesThroughALink();
};

void TestPlot::noisyWeekFollowsTheDrift()
{
    const Recording week = noisyWeek();
    const Drawn drawn = drawRecording(week, QStringLiteral("week.png"));
    QCOMPARE(drawn.errors, QString());
    QCOMPARE(drawn.exitCode, 0);
    QImage image;
    QVERIFY(image.load(file(QStringLiteral("week.png")), "PNG"));
    QCOMPARE(image.size(), QSize(1200, 600));
    const std::vector<ColumnPixels> columns = columnsOf(image);
    const RunSpan run = lineSpan(columns);
    // Guards the fractions used from here on: on a much narrower run they would fall on the same
    // few columns.
    QVERIFY(run.last - run.first > 900);

    // The line climbs with the drift, by about the band's height for every
    // 1 kHz: the band spans the noise, 1 kHz from lowest to highest.
    const double fractions[] = {0.05, 0.20, 0.45, 0.70, 0.92};
    // Image rows count downwards, so a climbing line gives a smaller y at each step, and the start
    // value has to lie below any real one. The fractions stay clear of both gaps by more than the
    // 0.03 taken on either side.
    double previous = 1e9;
    for (double f : fractions) {
        const double y = medianLine(columns, run.at(f - 0.03), run.at(f + 0.03));
        QVERIFY2(y > 0 && y < previous, qPrintable(QStringLiteral("line at %1 of the run: y %2").arg(f).arg(y)));
        previous = y;
    }
    std::vector<int> heights;
    for (int x = run.at(0.05); x < run.at(0.95); ++x) {
        const ColumnPixels &c = columns[std::size_t(x)];
        // Columns beside a gap hold only a few readings.
        const bool inside = std::all_of(&columns[std::size_t(x) - 3], &columns[std::size_t(x) + 4],
                                        [](const ColumnPixels &n) { return n.line(); });
        // Seven columns are looked at, three on either side of x, and one without the line drops
        // x. The loop starts far enough into the run for x - 3 to exist.
        if (!inside)
            continue;
        const int height = c.bandBottom - c.bandTop;
        heights.push_back(height);
        // The mean lies within its column's range, about in its middle.
        QVERIFY2(c.bandTop < c.lineTop && c.lineBottom < c.bandBottom
                     && std::abs(c.lineMiddle() - (c.bandTop + c.bandBottom) / 2.0) < 0.2 * height,
                 qPrintable(QStringLiteral("column %1: band %2 to %3, line %4 to %5")
                                .arg(x).arg(c.bandTop).arg(c.bandBottom).arg(c.lineTop).arg(c.lineBottom)));
    }
    std::sort(heights.begin(), heights.end());
    // The median height stands for the noise's full range of 1 kHz and so serves as the scale in
    // pixels per hertz. It must be more than 20 pixels, or rounding would spoil the comparison
    // below.
    const double band = heights[heights.size() / 2];
    QVERIFY2(band > 20, qPrintable(QString::number(band)));
    const double climb = medianLine(columns, run.at(0.02), run.at(0.08)) - medianLine(columns, run.at(0.92), run.at(0.98));
    // The two medians are centred on 0.05 and 0.95 of the run, hence the 0.9. With 4000 Hz of
    // drift and 1000 Hz of noise from end to end, the climb is 3.6 bands: a band of 80 px predicts
    // 288 px, and about 58 px either way is accepted.
    const double expected = band * week.driftHz * 0.9 / (2 * week.noiseHz);
    QVERIFY2(std::abs(climb - expected) < 0.2 * expected, qPrintable(QStringLiteral("climb %1 px, band %2 px").arg(climb).arg(band)));

    // The pause is a gap in both, with no marks; the counter's absence a gap
    // over dark marks; the failed polls in between, pale marks.
    for (int x = run.at(0.305); x <= run.at(0.335); ++x) {
        // The range is kept 0.005 of the run inside the pause at both ends, since a column at its
        // edge may still hold a few readings.
        const ColumnPixels &c = columns[std::size_t(x)];
        QVERIFY2(!c.band() && !c.line() && !c.mark(), qPrintable(QString::number(x)));
    }
    // Again a little inside the stretch. Each poll in these columns failed, so their marks must be
    // dark, with green under 0x60.
    for (int x = run.at(0.603); x <= run.at(0.617); ++x) {
        const ColumnPixels &c = columns[std::size_t(x)];
        QVERIFY2(!c.band() && !c.line() && c.mark() && c.markGreen < 0x60, qPrintable(QString::number(x)));
    }
    // Counted before either gap, where one poll in 997 fails. A fifth of the week has about 24
    // such polls, each alone among more than a hundred good ones in its column, so its mark is
    // pale. More than 10 are asked for, which leaves room for marks that are missed.
    int pale = 0;
    for (int x = run.at(0.05); x < run.at(0.25); ++x)
        pale += columns[std::size_t(x)].mark() && columns[std::size_t(x)].markGreen > 0x80;
    QVERIFY2(pale > 10, qPrintable(QString::number(pale)));
}

void TestPlot::flatRunIsOneLine()
{
    // Two minutes of a steady reading with one failed poll: a flat line with
    // a dot at each reading, broken where the poll failed, with its mark.
    Recording r = flatRun(120, 1000);
    // Half of 120 is poll 60, and 0.505 of it is 60.6, so this stretch holds exactly one poll.
    r.failing = Stretch{0.5, 0.505};
    QCOMPARE(drawRecording(r, QStringLiteral("flat.png")).exitCode, 0);
    QImage image;
    QVERIFY(image.load(file(QStringLiteral("flat.png")), "PNG"));
    const std::vector<ColumnPixels> columns = columnsOf(image);
    // Top and bottom start beyond the opposite ends, so the first column with a line sets both.
    int top = 600, bottom = 0, stretches = 0, marked = 0;
    for (std::size_t x = 0; x < columns.size(); ++x) {
        const ColumnPixels &c = columns[x];
        QVERIFY(!c.band());
        if (c.line()) {
            top = std::min(top, c.lineTop);
            bottom = std::max(bottom, c.lineBottom);
            // A stretch begins at a column with a line whose left neighbour has none. Testing x
            // for 0 first keeps x - 1 from wrapping round in an unsigned type.
            stretches += x == 0 || !columns[x - 1].line();
        }
        marked += c.mark();
    }
    // Eight pixels leave room for the dots, which stand out from the line; a steady reading may
    // not move it any further.
    QVERIFY2(bottom - top <= 8, qPrintable(QStringLiteral("%1 to %2").arg(top).arg(bottom)));
    // One stretch on each side of the failed poll. Any other count would mean that the gap was
    // bridged, or that readings next to each other were not joined.
    QCOMPARE(stretches, 2);
    QVERIFY2(marked >= 1 && marked <= 3, qPrintable(QString::number(marked)));
}

void TestPlot::svg_data()
{
    QTest::addColumn<Recording>("recording");
    QTest::addColumn<QStringList>("legend");   // what it says, from right to left
    Recording day = noisyWeek();
    // One day of the week's 5 s polls, 17280 of them. The pause, the failing stretch and the
    // single failures are all taken out, so the legend must not mention failures.
    day.polls /= 7;
    day.pause.reset();
    day.failing.reset();
    day.failEvery = 0;
    Recording flat = flatRun(120, 1000);
    flat.failing = Stretch{0.5, 0.505};
    QTest::newRow("a noisy week") << noisyWeek()
                                  << QStringList{"failed polls (darker: more)", "lowest to highest", "mean"};
    QTest::newRow("a noisy day, nothing failed") << day << QStringList{"lowest to highest", "mean"};
    QTest::newRow("a steady reading") << flat << QStringList{"failed poll", "reading"};
    Recording failed = flatRun(50, 1000);
    // With each poll failing there is no reading to draw. The picture is still made, but the
    // legend may not promise a line.
    failed.failEvery = 1;
    QTest::newRow("no readings") << failed << QStringList{"failed poll"};
}

void TestPlot::svg()
{
    QFETCH(Recording, recording);
    QFETCH(QStringList, legend);

    QCOMPARE(drawRecording(recording, QStringLiteral("run.svg")).exitCode, 0);
    const QByteArray svg = readFile(file(QStringLiteral("run.svg")));
    QSvgRenderer renderer(svg);
    QVERIFY(renderer.isValid());
    QCOMPARE(renderer.viewBoxF(), QRectF(0, 0, 1200, 600));
    // However many rows, a few hundred kilobytes at most: the picture holds
    // columns, not readings.
    QVERIFY2(svg.size() < 400'000, qPrintable(QString::number(svg.size())));
    const QStringList texts = svgTexts(svg);
    // Goes through the five possible entries, so one that is shown without need fails just as a
    // missing one does. The comparison is with whole texts: "failed polls (darker: more)" does not
    // count as "failed poll".
    for (const QString entry : {"failed poll", "failed polls (darker: more)", "lowest to highest", "mean", "reading"})
        QVERIFY2(texts.contains(entry) == legend.contains(entry), qPrintable(entry));
}

void TestPlot::timeAxis_data()
{
    QTest::addColumn<Recording>("recording");
    QTest::addColumn<bool>("seconds");   // labels such as 08:00:10
    QTest::addColumn<bool>("clock");     // labels such as 08:10
    QTest::addColumn<bool>("dates");     // labels such as 2026-12-30

    QTest::newRow("a minute") << flatRun(60, 1000) << true << false << false;
    QTest::newRow("an hour") << flatRun(3600, 1000) << false << true << false;
    // 2160 polls of 10 s are six hours, from 21:00 to 03:00. The run crosses midnight once, which
    // is why it needs a date beside its clock labels although it is shorter than a day.
    Recording night = flatRun(6 * 360, 10000);
    night.start = QDateTime(QDate(2026, 12, 30), QTime(21, 0), Qt::UTC);
    QTest::newRow("an evening into the night") << night << false << true << true;
    QTest::newRow("two days") << flatRun(2 * 8640, 10000) << false << true << true;
    QTest::newRow("three weeks") << flatRun(21 * 1440, 60000) << false << false << true;
    QTest::newRow("a year") << flatRun(365 * 24, 3'600'000) << false << false << true;
}

void TestPlot::timeAxis()
{
    QFETCH(Recording, recording);
    QFETCH(bool, seconds);
    QFETCH(bool, clock);
    QFETCH(bool, dates);

    QCOMPARE(drawRecording(recording, QStringLiteral("run.svg")).exitCode, 0);
    const QStringList texts = svgTexts(readFile(file(QStringLiteral("run.svg"))));
    // The patterns are anchored at both ends, so they count only labels that are nothing but a
    // time or a date. The title, which contains both, is left out.
    const auto labels = [&texts](const char *pattern) {
        return texts.filter(QRegularExpression(QString::fromLatin1(pattern))).size();
    };
    const qsizetype secondLabels = labels("^\\d\\d:\\d\\d:\\d\\d$"), clockLabels = labels("^\\d\\d:\\d\\d$"),
                    dateLabels = labels("^\\d{4}-\\d\\d-\\d\\d$");
    const QString seen = texts.join(QLatin1Char('|'));
    // The two halves together allow three or more labels of the kind, or none. One or two would
    // fail in either case: too few to read the axis by where they are wanted, and stray where they
    // are not.
    QVERIFY2((secondLabels >= 3) == seconds && (secondLabels == 0) == !seconds, qPrintable(seen));
    QVERIFY2((clockLabels >= 3) == clock && (clockLabels == 0) == !clock, qPrintable(seen));
    // One date is enough, since a run over a single midnight has no more to show. In the sum
    // below, dates are counted only where they are the axis's main labels, not where they come in
    // addition to clock labels.
    QVERIFY2((dateLabels >= 1) == dates, qPrintable(seen));
    // At most one label for each 130 pixels: they never run into each other.
    QVERIFY2(secondLabels + clockLabels + (clock ? 0 : dateLabels) <= 8, qPrintable(seen));
}

void TestPlot::longTitleGivesWayInTheMiddle()
{
    const QString port = QStringLiteral("serial /dev/serial/by-id/usb-Prolific_Technology_Inc._USB-Serial_Controller_"
                                        "D_ABCDEF0123456789ABCDEF0123456789-if00-port0");
    const Drawn drawn = drawRecording(flatRun(60, 1000), QStringLiteral("run.svg"),
                                      {QStringLiteral("--title"), QStringLiteral("Taravox counter, ") + port});
    QCOMPARE(drawn.exitCode, 0);
    // The time span at the end of the title is what identifies it among the texts.
    const QStringList titles = svgTexts(readFile(file(QStringLiteral("run.svg")))).filter(QStringLiteral(" UTC"));
    QCOMPARE(titles.size(), 1);
    const QString title = titles.constFirst();
    // Both ends have to survive: the start of the name, the port's last characters and the whole
    // time span, with an ellipsis for what was taken out between them. Sixty polls at one a second
    // end at 08:00:59, not at 08:01:00.
    QVERIFY2(title.startsWith(QLatin1String("Taravox counter, serial /dev")) && title.contains(QChar(0x2026))
                 && title.contains(QLatin1String("port0: 2026-12-30 08:00:00 to 08:00:59 UTC")),
             qPrintable(title));
}

void TestPlot::samePictureWhateverTheInput_data()
{
    QTest::addColumn<QString>("form");
    QTest::addColumn<bool>("sparse");   // a reading a minute, a pixel column or more apart
    QTest::newRow("JSON lines") << "jsonl" << false;
    QTest::newRow("standard input") << "stdin" << false;
    QTest::newRow("two files, the later named first") << "two files" << false;
    QTest::newRow("two runs' files joined, a header in the middle") << "joined" << false;
    // Rows that come twice are drawn and counted once.
    QTest::newRow("the same file twice") << "twice" << false;
    QTest::newRow("a sparse run, the same file twice") << "twice" << true;
    QTest::newRow("two files overlapping by a third, out of order") << "overlapping" << false;
    QTest::newRow("a sparse run in two files overlapping by a third") << "overlapping" << true;
}

void TestPlot::samePictureWhateverTheInput()
{
    QFETCH(QString, form);
    QFETCH(bool, sparse);

    Recording r = noisyWeek();
    // 8640 polls. The pause and the failing stretch are fractions of the run, so they shrink with
    // it and stay in the picture.
    r.polls /= 14;   // half a day
    if (sparse) {
        // 600 readings over ten hours are fewer than the chart has columns, so readings stand
        // alone instead of being gathered into a range. The noise makes them differ from one
        // another.
        r = flatRun(600, 60000);
        r.noiseHz = 50;
    }
    const QByteArray csv = synthetic::rows(r);
    const QString reference = file(QStringLiteral("csv.png")), picture = file(QStringLiteral("other.png"));
    QVERIFY(writeFile(file(QStringLiteral("all.csv")), csv));
    // The files are compared byte for byte, so the title is fixed as well. The output's name comes
    // right after these arguments, since the list ends in -o.
    const QStringList title{QStringLiteral("--title"), QStringLiteral("t"), QStringLiteral("-o")};
    QCOMPARE(draw(title + QStringList{reference, file(QStringLiteral("all.csv"))}).exitCode, 0);

    // The same rows, split at a line end in the middle.
    const qsizetype middle = csv.indexOf('\n', csv.size() / 2) + 1;
    Drawn drawn;
    // The split point lies one past a line end, so no row is cut in two.
    if (form == QLatin1String("jsonl")) {
        QVERIFY(writeFile(file(QStringLiteral("all.jsonl")), synthetic::rows(r, RowFormat::JsonLines)));
        drawn = draw(title + QStringList{picture, file(QStringLiteral("all.jsonl"))});
    } else if (form == QLatin1String("stdin")) {
        // With no input named at all, the program must read its standard input; the last form
        // below names it as "-" instead.
        drawn = draw(title + QStringList{picture}, csv);
    } else if (form == QLatin1String("two files")) {
        QVERIFY(writeFile(file(QStringLiteral("1.csv")), csv.first(middle)));
        // This part starts with a row and has no header, and it is named first. The program
        // therefore has to recognise rows without a header and put them into the order of time
        // itself.
        QVERIFY(writeFile(file(QStringLiteral("2.csv")), csv.sliced(middle)));
        drawn = draw(title + QStringList{picture, file(QStringLiteral("2.csv")), file(QStringLiteral("1.csv"))});
    } else if (form == QLatin1String("twice")) {
        drawn = draw(title + QStringList{picture, file(QStringLiteral("all.csv")), file(QStringLiteral("all.csv"))});
    } else if (form == QLatin1String("overlapping")) {
        // The first file holds the first two thirds and the second the last two, so the middle
        // third comes twice. The later file is again named first.
        const qsizetype third = csv.indexOf('\n', csv.size() / 3) + 1, twoThirds = csv.indexOf('\n', 2 * csv.size() / 3) + 1;
        QVERIFY(writeFile(file(QStringLiteral("1.csv")), csv.first(twoThirds)));
        QVERIFY(writeFile(file(QStringLiteral("2.csv")), rows::header(RowFormat::Csv) + csv.sliced(third)));
        drawn = draw(title + QStringList{picture, file(QStringLiteral("2.csv")), file(QStringLiteral("1.csv"))});
    } else {
        // The second header must be passed over in silence: the check of the messages below is the
        // same for all forms.
        drawn = draw(title + QStringList{picture, QStringLiteral("-")},
                     csv.first(middle) + rows::header(RowFormat::Csv) + csv.sliced(middle));
    }
    QCOMPARE(drawn.errors, QString());
    QCOMPARE(drawn.exitCode, 0);
    // A plain QVERIFY, as the contents are binary and would be of no use in a failure message.
    QVERIFY(readFile(picture) == readFile(reference));
}

void TestPlot::linesThatAreNotRows_data()
{
    QTest::addColumn<QByteArray>("rows");
    QTest::addColumn<QString>("errors");   // FILE for the file's name

    const QByteArray header = "time,status,frequency_hz,gate_ms,record\n";
    const QByteArray row = "2026-12-30T08:00:00.000Z,ok,49380,250,fa3039\n";
    // A failed poll, with the fields for a reading left empty. The rows of CSV below each include
    // it once, so the count checked at the end is always 1.
    const QByteArray later = "2026-12-30T08:00:05.000Z,no-reply,,,\n";
    QTest::newRow("a comment before the header")
        << "# run 3\n" + header + row + later << "taravox_plot: skipped line 1 of FILE: not a row\n";
    QTest::newRow("a line cut short, and junk")
        << header + row + "2026-12-30T08:00:0\n" + later + "\x01\x02 junk\xff\n" + row
        << "taravox_plot: skipped 2 lines that are not rows, the first line 3 of FILE\n";
    // One fault in each of the four lines: columns swapped, a frequency that is not a whole number
    // in digits, an unknown status and a month 13.
    QTest::newRow("fields in the wrong places")
        << header + "ok,2026-12-30T08:00:00.000Z,49380,250,fa3039\n" + "2026-12-30T08:00:01.000Z,ok,4.9e4,,\n"
               + "2026-12-30T08:00:02.000Z,maybe,1,,\n" + "2026-13-30T08:00:03.000Z,ok,1,,\n" + row + later
        << "taravox_plot: skipped 4 lines that are not rows, the first line 2 of FILE\n";
    // The third object is good despite its looks: spaces round the colons, keys in another order,
    // a null, and an unknown field with a brace inside a string. A search for the first closing
    // brace would cut it short.
    QTest::newRow("JSON lines, one broken")
        << QByteArray("{\"time\":\"2026-12-30T08:00:00.000Z\",\"status\":\"ok\",\"frequency_hz\":49380}\n"
                      "{\"time\":\"2026-12-30T08:00:01.000Z\",\"status\":\"ok\",\"frequency_hz\":\n"
                      "{ \"status\" : \"no-reply\", \"frequency_hz\" : null, \"x\": [1, {\"y\": \"}\"}],"
                      " \"time\" : \"2026-12-30T08:00:02.000Z\" }\n")
        << "taravox_plot: skipped line 2 of FILE: not a row\n";
    // Three MiB without a line end. The line is given up as a whole and counts as one, and the row
    // after it must still be read.
    QTest::newRow("a line far too long") << header + row + QByteArray(3 << 20, 'x') + "\n" + later
                                         << "taravox_plot: skipped line 3 of FILE: not a row\n";
}

void TestPlot::linesThatAreNotRows()
{
    QFETCH(QByteArray, rows);
    QFETCH(QString, errors);

    const QString input = file(QStringLiteral("rows.csv")), picture = file(QStringLiteral("run.svg"));
    QVERIFY(writeFile(input, rows));
    const Drawn drawn = draw({QStringLiteral("-o"), picture, input});
    QCOMPARE(drawn.errors, QString(errors).replace(QStringLiteral("FILE"), input));
    // Skipped lines are reported but do not make the run a failure.
    QCOMPARE(drawn.exitCode, 0);
    // What could be read is drawn, the failed poll among it.
    const QStringList texts = svgTexts(readFile(picture));
    QVERIFY2(texts.filter(QRegularExpression(QStringLiteral("^\\d+ polls over"))).constFirst().contains(QLatin1String("1 failed")),
             qPrintable(texts.join(QLatin1Char('|'))));
}

void TestPlot::fromAndTo_data()
{
    QTest::addColumn<QStringList>("bounds");
    QTest::addColumn<QString>("span");    // as the title says it
    QTest::addColumn<QString>("polls");   // as the line under it starts

    // Both bounds belong to the range. The run's last row is at 09:59:59, so from 09:30:00 there
    // are 30 * 60 = 1800 rows.
    QTest::newRow("from") << QStringList{"--from", "2026-12-30T09:30:00Z"} << "2026-12-30 09:30:00 to 09:59:59 UTC"
                          << "1800 polls";
    QTest::newRow("to") << QStringList{"--to", "2026-12-30T08:00:09.000Z"} << "2026-12-30 08:00:00 to 08:00:09 UTC"
                        << "10 polls";
    // Half an hour of seconds with both ends included: 1800 + 1 = 1801.
    QTest::newRow("both, without seconds") << QStringList{"--from", "2026-12-30T08:30", "--to", "2026-12-30T09:00"}
                                           << "2026-12-30 08:30:00 to 09:00:00 UTC" << "1801 polls";
    // 10:59 at two hours ahead of UTC is 08:59 UTC, which leaves 61 minutes up to the end of the
    // run, or 3660 rows.
    QTest::newRow("an offset") << QStringList{"--from", "2026-12-30T10:59:00+02:00"}
                               << "2026-12-30 08:59:00 to 09:59:59 UTC" << "3660 polls";
}

void TestPlot::fromAndTo()
{
    QFETCH(QStringList, bounds);
    QFETCH(QString, span);
    QFETCH(QString, polls);

    // Two hours from 08:00 at one poll a second.
    QCOMPARE(drawRecording(flatRun(7200, 1000), QStringLiteral("part.svg"), bounds).exitCode, 0);
    const QStringList texts = svgTexts(readFile(file(QStringLiteral("part.svg"))));
    const QString seen = texts.join(QLatin1Char('|'));
    // value(0) gives an empty string when no title was found, so the check fails with the texts
    // shown instead of reading past the list.
    QVERIFY2(texts.filter(QStringLiteral("Taravox counter")).value(0).endsWith(QStringLiteral(": ") + span), qPrintable(seen));
    // The anchor at the start keeps a count from matching the tail of a longer one, such as 800
    // within 1800.
    QVERIFY2(!texts.filter(QRegularExpression(QLatin1Char('^') + polls + QStringLiteral(" over"))).isEmpty(), qPrintable(seen));
}

void TestPlot::timesWithoutAnOffsetAreUtc_data()
{
    QTest::addColumn<QString>("day");          // of a change of the clocks in Paris, at 01:00 UTC
    QTest::addColumn<QStringList>("bounds");
    QTest::addColumn<QString>("span");
    QTest::addColumn<QString>("polls");

    // In Paris 02:30 does not exist on 2026-03-29 and exists twice on 2026-10-25.
    QTest::newRow("spring, all") << "2026-03-29" << QStringList{} << "2026-03-29 00:00:00 to 04:00:00 UTC"
                                 << "1441 polls";
    // An hour in steps of 10 s, both ends included: 360 + 1 = 361. Read as Paris time, 02:30 would
    // have to be moved and the span or the count would come out differently.
    QTest::newRow("spring, the hour Paris skips")
        << "2026-03-29" << QStringList{"--from", "2026-03-29T02:30", "--to", "2026-03-29T03:30:00"}
        << "2026-03-29 02:30:00 to 03:30:00 UTC" << "361 polls";
    QTest::newRow("autumn, the hour Paris repeats")
        << "2026-10-25" << QStringList{"--from", "2026-10-25T02:00", "--to", "2026-10-25T03:00"}
        << "2026-10-25 02:00:00 to 03:00:00 UTC" << "361 polls";
    // A date alone means its midnight in UTC, so this bound leaves nothing out.
    QTest::newRow("autumn, from a date") << "2026-10-25" << QStringList{"--from", "2026-10-25"}
                                         << "2026-10-25 00:00:00 to 04:00:00 UTC" << "1441 polls";
}

void TestPlot::timesWithoutAnOffsetAreUtc()
{
    QFETCH(QString, day);
    QFETCH(QStringList, bounds);
    QFETCH(QString, span);
    QFETCH(QString, polls);

    // Four hours from midnight, a row every 10 s, the times without an offset.
    QByteArray rows = "time,status,frequency_hz\n";
    // Built in UTC, so addSecs() moves evenly through the change of the clocks. The loop includes
    // both ends and writes 1441 rows, from 00:00:00 to 04:00:00.
    const QDateTime midnight(QDate::fromString(day, Qt::ISODate), QTime(0, 0), Qt::UTC);
    for (int k = 0; k <= 4 * 360; ++k)
        rows += midnight.addSecs(10 * k).toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")).toLatin1() + ",ok,49380\n";
    QVERIFY(writeFile(file(QStringLiteral("rows.csv")), rows));
    QProcessEnvironment paris = QProcessEnvironment::systemEnvironment();
    // Set for the child process alone; the test's own time zone is not touched.
    paris.insert(QStringLiteral("TZ"), QStringLiteral("Europe/Paris"));
    const Drawn drawn = draw(bounds << QStringLiteral("-o") << file(QStringLiteral("run.svg")) << file(QStringLiteral("rows.csv")),
                             {}, paris);
    QCOMPARE(drawn.errors, QString());
    QCOMPARE(drawn.exitCode, 0);
    const QStringList texts = svgTexts(readFile(file(QStringLiteral("run.svg"))));
    const QString seen = texts.join(QLatin1Char('|'));
    QVERIFY2(texts.filter(QStringLiteral("Taravox counter")).value(0).endsWith(QStringLiteral(": ") + span), qPrintable(seen));
    QVERIFY2(!texts.filter(QRegularExpression(QLatin1Char('^') + polls + QStringLiteral(" over"))).isEmpty(), qPrintable(seen));
}

void TestPlot::exitStatus_data()
{
    QTest::addColumn<QStringList>("arguments");   // DIR for the test's folder
    QTest::addColumn<int>("exitCode");
    // An empty string here means that standard error must be empty, not that anything goes.
    QTest::addColumn<QString>("errors");          // a start of standard error
    QTest::addColumn<QString>("output");

    // The ending of the complaints about the command line, which go with status 2. Trouble with
    // the files or nothing to draw gives 1 and no such hint.
    const QString help = QStringLiteral("; see 'taravox_plot --help'\n");
    QTest::newRow("drawn") << QStringList{"-o", "DIR/a.png", "DIR/rows.csv"} << 0 << "" << "";
    // Nothing to draw is no picture.
    QTest::newRow("an empty file") << QStringList{"-o", "DIR/a.png", "DIR/empty.csv"} << 1
                                   << "taravox_plot: no rows to draw in DIR/empty.csv, no plot written\n" << "";
    QTest::newRow("a header and a comment, two files")
        << QStringList{"-o", "DIR/a.png", "DIR/header.csv", "DIR/empty.csv"} << 1
        << "taravox_plot: skipped line 2 of DIR/header.csv: not a row\n"
           "taravox_plot: no rows to draw in DIR/header.csv and DIR/empty.csv, no plot written\n"
        << "";
    // Three files are named and the rest only counted, which keeps the message short however many
    // there are.
    QTest::newRow("four files")
        << QStringList{"-o", "DIR/a.png", "DIR/empty.csv", "DIR/empty.csv", "DIR/empty.csv", "DIR/empty.csv"} << 1
        << "taravox_plot: no rows to draw in DIR/empty.csv, DIR/empty.csv, DIR/empty.csv and 1 more file, no plot written\n"
        << "";
    // The bound is repeated as it was typed, not as the time it was read as.
    QTest::newRow("no row within the bounds")
        << QStringList{"--from", "2026-12-31", "-o", "DIR/a.png", "DIR/rows.csv"} << 1
        << "taravox_plot: no rows to draw in DIR/rows.csv within --from 2026-12-31, no plot written\n" << "";
    // The first file is good, yet one unreadable input stops the plot, so a picture never lacks a
    // file's rows without notice.
    QTest::newRow("no such input") << QStringList{"-o", "DIR/a.png", "DIR/rows.csv", "DIR/none.csv"} << 1
                                   << "taravox_plot: cannot read DIR/none.csv: No such file or directory\n" << "";
    QTest::newRow("a folder as input") << QStringList{"-o", "DIR/a.png", "DIR"} << 1
                                       << "taravox_plot: cannot read DIR: Is a directory\n" << "";
    // The text stops before the system's reason, as only a start is compared.
    QTest::newRow("no folder for the plot") << QStringList{"-o", "DIR/none/a.svg", "DIR/rows.csv"} << 1
                                            << "taravox_plot: cannot write the plot to DIR/none/a.svg: " << "";
    QTest::newRow("no -o") << QStringList{"DIR/rows.csv"} << 2
                           << "taravox_plot: -o FILE is needed: where the plot goes" + help << "";
    QTest::newRow("not a picture") << QStringList{"-o", "DIR/a.jpg", "DIR/rows.csv"} << 2
                                   << "taravox_plot: -o 'DIR/a.jpg': the file name must end in .png or .svg" + help
                                   << "";
    QTest::newRow("a bad time") << QStringList{"--from", "yesterday", "-o", "DIR/a.png", "DIR/rows.csv"} << 2
                                << "taravox_plot: bad value 'yesterday' for --from: an ISO 8601 time such as "
                                   "2026-12-30T08:15:00Z" + help
                                << "";
    QTest::newRow("the wrong way round") << QStringList{"--from", "2026-12-31", "--to", "2026-12-30", "-o",
                                                        "DIR/a.png", "DIR/rows.csv"}
                                         << 2 << "taravox_plot: --from is later than --to" + help << "";
    // -o is missing here too, but the unknown option is what gets reported.
    QTest::newRow("unknown option") << QStringList{"--width", "800"} << 2 << "taravox_plot: unknown option 'width'" + help
                                    << "";
    QTest::newRow("version") << QStringList{"-V"} << 0 << "" << "taravox_plot 1.";
    QTest::newRow("help") << QStringList{"--help"} << 0 << "" << "Usage: ";
}

void TestPlot::exitStatus()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, errors);
    QFETCH(QString, output);

    QVERIFY(writeFile(file(QStringLiteral("rows.csv")), synthetic::rows(flatRun(10, 1000))));
    QVERIFY(writeFile(file(QStringLiteral("empty.csv")), {}));
    QVERIFY(writeFile(file(QStringLiteral("header.csv")), rows::header(RowFormat::Csv) + "# nothing yet\n"));
    // Also turns a bare DIR into the folder itself, for the row that names a folder as input. The
    // expected messages get the same replacement below.
    arguments.replaceInStrings(QStringLiteral("DIR"), dir_->path());
    const Drawn drawn = draw(arguments);
    QCOMPARE(drawn.exitCode, exitCode);
    // Each string starts with the empty one, so an empty expectation needs the check of its own.
    QVERIFY2(errors.isEmpty() ? drawn.errors.isEmpty()
                              : drawn.errors.startsWith(QString(errors).replace(QStringLiteral("DIR"), dir_->path())),
             qPrintable(drawn.errors));
    QVERIFY2(drawn.output.startsWith(output.toLatin1()), drawn.output.constData());
    // The picture must exist after a run that drew one and must be absent otherwise, including
    // after --help and --version, which succeed without drawing.
    QCOMPARE(QFile::exists(file(QStringLiteral("a.png"))), exitCode == 0 && output.isEmpty());
}

void TestPlot::outputNeverWritesThroughALink_data()
{
    QTest::addColumn<QString>("planted");   // what is at DIR/plot.png before
    QTest::addColumn<QString>("output");    // -o, in DIR
    QTest::addColumn<int>("exitCode");

    // Another user's link in a shared folder: its target stays as it was.
    QTest::newRow("a link to another file") << "link to victim" << "plot.png" << 0;
    // Writing through this link would create its target; the check for "nowhere" below would then
    // find it.
    QTest::newRow("a link to nowhere") << "link to nowhere" << "plot.png" << 0;
    QTest::newRow("last night's plot, its permissions kept") << "plot 0640" << "plot.png" << 0;
    QTest::newRow("nothing") << "" << "plot.png" << 0;
    // An output that is one of the inputs would replace the rows.
    QTest::newRow("the input itself") << "" << "rows.svg" << 2;
    // Names the same file through a folder and back, so comparing the paths as text would not be
    // enough. The folder has to exist for this path to resolve.
    QTest::newRow("the input by another path") << "" << "sub/../rows.svg" << 2;
    QTest::newRow("a link to the input") << "link to rows" << "plot.png" << 2;
    // Two names for one file, with no link to follow and nothing in the paths to tell. Only the
    // file's identity on disk gives it away.
    QTest::newRow("a hard link to the input") << "hard link to rows" << "plot.png" << 2;
    QTest::newRow("the input, on standard input") << "rows on standard input" << "rows.svg" << 2;
}

void TestPlot::outputNeverWritesThroughALink()
{
    QFETCH(QString, planted);
    QFETCH(QString, output);
    QFETCH(int, exitCode);

    // The rows are CSV in a file named .svg. That way the input can also be given as -o without
    // being turned down for its ending before it is compared with the inputs.
    const QString rows = file(QStringLiteral("rows.svg")), victim = file(QStringLiteral("victim")),
                  plot = file(QStringLiteral("plot.png"));
    const QByteArray recording = synthetic::rows(flatRun(60, 1000));
    QVERIFY(writeFile(rows, recording));
    QVERIFY(writeFile(victim, "precious\n"));
    QVERIFY(QDir().mkdir(file(QStringLiteral("sub"))));
    if (planted == QLatin1String("link to victim"))
        QVERIFY(QFile::link(victim, plot));
    else if (planted == QLatin1String("link to nowhere"))
        QVERIFY(QFile::link(file(QStringLiteral("nowhere")), plot));
    else if (planted == QLatin1String("link to rows"))
        QVERIFY(QFile::link(rows, plot));
    else if (planted == QLatin1String("hard link to rows"))
        QCOMPARE(::link(QFile::encodeName(rows).constData(), QFile::encodeName(plot).constData()), 0);
    else if (planted == QLatin1String("plot 0640")) {
        // An older plot with permissions of its own, which must survive being replaced.
        QVERIFY(writeFile(plot, "old plot"));
        QVERIFY(QFile::setPermissions(plot, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    }

    Drawn drawn;
    if (planted == QLatin1String("rows on standard input")) {
        QProcess p;
        // The file itself becomes the standard input, as with a shell's redirection. draw() would
        // send the bytes through a pipe, and then nothing would tie them to the file that -o
        // names.
        p.setStandardInputFile(rows);
        p.start(PlotProgram, {QStringLiteral("-o"), file(output), QStringLiteral("-")});
        QVERIFY(p.waitForFinished(120000));
        drawn = {p.exitCode(), {}, QString::fromLocal8Bit(p.readAllStandardError())};
    } else {
        drawn = draw({QStringLiteral("-o"), file(output), rows});
    }
    QCOMPARE(drawn.exitCode, exitCode);
    // These checks hold for each row, whether the plot was drawn or refused: the victim and the
    // rows are unchanged, and no link was written through.
    QCOMPARE(readFile(victim), QByteArray("precious\n"));
    QVERIFY(readFile(rows) == recording);
    QVERIFY(!QFile::exists(file(QStringLiteral("nowhere"))));
    // Nothing left beside it: the temporary file is renamed or gone.
    QStringList left = QDir(dir_->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System);
    // Hidden and System make the listing include dot files and dangling links, so a leftover
    // temporary file would be seen. plot.png is taken out first, as it may or may not be there
    // depending on the row.
    left.removeAll(QStringLiteral("plot.png"));
    QCOMPARE(left, QStringList({"rows.svg", "sub", "victim"}));
    if (exitCode != 0) {
        // The refusal quotes the output as it was given, even when the input is known by another
        // path or name.
        QVERIFY2(drawn.errors.startsWith(QStringLiteral("taravox_plot: -o '%1' is one of the inputs").arg(file(output))),
                 qPrintable(drawn.errors));
        return;
    }
    const QFileInfo written(plot);
    // A plain file now stands where the link was: the link was replaced, not followed.
    QVERIFY(!written.isSymLink());
    QImage image;
    QVERIFY(image.load(plot, "PNG"));
    // The mask keeps the owner, group and other bits and drops Qt's separate bits for the current
    // user, which depend on who runs the test.
    if (planted == QLatin1String("plot 0640"))
        QCOMPARE(written.permissions() & 0x7077, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
}

// No GUI application is needed, as the drawing happens in the child process and the pictures are
// only loaded and read here.
QTEST_GUILESS_MAIN(TestPlot)
#include "tst_plot.moc"
