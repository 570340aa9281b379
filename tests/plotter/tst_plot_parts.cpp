// The plot's parts that need no pixels: the time axis's ticks and labels,
// the chart's time range cut into columns, what each column shows, and the
// store that hands the rows back in time order, each once, however many
// there are and in whatever order they came.
#include "columns.h"
#include "iso_time.h"
#include "sample_store.h"
#include "time_axis.h"

#include <QDateTime>
#include <QTest>

#include <time.h>

#include <algorithm>
#include <random>

using plotter::Day;
using plotter::Hour;
using plotter::Minute;
using plotter::Second;

namespace {

// Turns an ISO time into milliseconds since 1970 UTC. Each string passed here ends in Z; without
// it, Qt reads the text as local time and the expected values would shift with the machine's zone.
qint64 at(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

// A row as the test writes it: a time in seconds, and a reading or, for 0, a failed poll.
struct Row {
    qint64 second;
    std::int32_t hz;
};

// Since 0 Hz marks a failed poll, a Row cannot express a successful reading of 0. The time goes
// from seconds to milliseconds here.
rows::PlotSample sample(const Row &r)
{
    return {r.second * Second, r.hz, r.hz != 0};
}

// What a column shows, as a test compares it: "readings low..high mean, failures, joined".
QString shown(const plotter::Column &c)
{
    // The mean is asked for only when the column has readings; otherwise a dash stands in their
    // place. Readings 5, 9, 7 and 3 give "4 3..9 6", since 24 / 4 = 6.
    QString text = c.readings ? QStringLiteral("%1 %2..%3 %4").arg(c.readings).arg(c.low).arg(c.high).arg(c.mean())
                              : QStringLiteral("-");
    // Kept apart from the readings, so a column with nothing but one failed poll reads "- x1" and
    // differs from an empty one, "-".
    if (c.failures)
        text += QStringLiteral(" x%1").arg(c.failures);
    if (c.joinsPrevious)
        text += QStringLiteral(" joined");
    return text;
}

}  // namespace

// Lets QList<Row> be the type of a test data column. The macro has to stand at global scope, after
// Row is defined.
Q_DECLARE_METATYPE(QList<Row>)

class TestPlotParts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    // Qt Test runs each private slot as a test, except that a slot ending in _data fills the table
    // for the test it is named after, which then runs once per row.
    void timeAxis_data();
    void timeAxis();
    void timeScale_data();
    void timeScale();
    void reduce_data();
    void reduce();
    void store_data();
    void store();
    void storeWithoutATemporaryFolder();
    void isoTimeIsUtcWhateverTheZone_data();
    void isoTimeIsUtcWhateverTheZone();
};

void TestPlotParts::timeAxis_data()
{
    QTest::addColumn<qint64>("low");
    QTest::addColumn<qint64>("high");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QStringList>("labels");   // each tick's lines, joined by " / "

    // The range runs from 2 s before 08:00:00 to 1 s after 08:01:00, so ticks must fall on round
    // times, not start at the low end. It lies within one day, so no label carries a date.
    QTest::newRow("a minute: seconds") << at("2026-12-30T07:59:58Z") << at("2026-12-30T08:01:01Z") << 10 * Second
                                       << QStringList{"08:00:00", "08:00:10", "08:00:20", "08:00:30", "08:00:40",
                                                      "08:00:50", "08:01:00"};
    QTest::newRow("an hour: clock times") << at("2026-12-30T07:58:00Z") << at("2026-12-30T09:01:00Z") << 10 * Minute
                                          << QStringList{"08:00", "08:10", "08:20", "08:30", "08:40", "08:50", "09:00"};
    QTest::newRow("into the night: the date under each day's first tick")
        << at("2026-12-30T20:50:00Z") << at("2026-12-31T03:10:00Z") << Hour
        << QStringList{"21:00 / 2026-12-30", "22:00", "23:00", "00:00 / 2026-12-31", "01:00", "02:00", "03:00"};
    // 1970-01-01 was a Thursday, so plain multiples of seven days since then would not give these
    // Mondays.
    QTest::newRow("three weeks: Mondays") << at("2026-12-06T12:00:00Z") << at("2026-12-28T12:00:00Z") << 7 * Day
                                          << QStringList{"2026-12-07", "2026-12-14", "2026-12-21", "2026-12-28"};
    // The ticks fit a grid counted from Monday 1970-01-05: 2026-02-16 is 20496 days later, which
    // is 366 x 56. The first tick therefore comes 46 days into the range.
    QTest::newRow("a year: eight weeks at a time, from a Monday")
        << at("2026-01-01T00:00:00Z") << at("2026-12-31T00:00:00Z") << 56 * Day
        << QStringList{"2026-02-16", "2026-04-13", "2026-06-08", "2026-08-03", "2026-09-28", "2026-11-23"};
    // Times below zero must round the same way as those above it. Both ends of the range are
    // multiples of 10 s, and both get a tick.
    QTest::newRow("before 1970") << at("1969-12-31T23:59:30Z") << at("1970-01-01T00:00:30Z") << 10 * Second
                                 << QStringList{"23:59:30 / 1969-12-31", "23:59:40", "23:59:50", "00:00:00 / 1970-01-01",
                                                "00:00:10", "00:00:20", "00:00:30"};
}

void TestPlotParts::timeAxis()
{
    QFETCH(qint64, low);
    QFETCH(qint64, high);
    QFETCH(qint64, step);
    QFETCH(QStringList, labels);

    const plotter::TimeAxis axis = plotter::timeAxis(low, high);
    QCOMPARE(axis.step, step);
    QStringList seen;
    for (std::size_t i = 0; i < axis.ticks.size(); ++i) {
        QVERIFY(axis.ticks[i] >= low && axis.ticks[i] <= high);
        // Also holds for ticks before 1970, as the remainder of a negative multiple is 0 too.
        QCOMPARE(axis.ticks[i] % Second, 0);
        seen << plotter::timeLabel(axis, i).join(QStringLiteral(" / "));
    }
    QCOMPARE(seen, labels);
}

void TestPlotParts::timeScale_data()
{
    QTest::addColumn<qint64>("first");
    QTest::addColumn<qint64>("last");
    QTest::addColumn<qint64>("low");
    QTest::addColumn<qint64>("high");
    QTest::addColumn<QList<qint64>>("times");
    QTest::addColumn<QList<int>>("columns");   // of those times, out of 100

    const qint64 t = at("2026-12-30T08:00:00Z");
    // The range is 1.04 days wide, so the first poll lies at 0.02 / 1.04 of 100 columns, or 1.92,
    // and falls in column 1; the last lies at 98.08. Times outside the range go to the nearest end
    // column, 0 or 99.
    QTest::newRow("a day, a 50th either side")
        << t << t + Day << t - Day / 50 << t + Day + Day / 50
        << QList<qint64>{t, t + Day / 2, t + Day, t - Day, t + 2 * Day} << QList<int>{1, 50, 98, 0, 99};
    // A range of no length is widened to 10 s about its middle before the 50th, here 200 ms, is
    // added at each side. The poll lies 5200 ms into 10400 ms, hence column 50.
    QTest::newRow("one poll: ten seconds about it") << t << t << t - 5 * Second - 200 << t + 5 * Second + 200
                                                     << QList<qint64>{t} << QList<int>{50};
    // The middle is t + 1 s, so ten seconds about it run from t - 4 s to t + 6 s. The polls lie
    // 4200 and 6200 ms into 10400 ms: 40.4 and 59.6, both cut down to the whole column.
    QTest::newRow("two seconds: widened to ten") << t << t + 2 * Second << t - 4 * Second - 200
                                                  << t + 6 * Second + 200 << QList<qint64>{t, t + 2 * Second}
                                                  << QList<int>{40, 59};
}

void TestPlotParts::timeScale()
{
    QFETCH(qint64, first);
    QFETCH(qint64, last);
    QFETCH(qint64, low);
    QFETCH(qint64, high);
    QFETCH(QList<qint64>, times);
    QFETCH(QList<int>, columns);

    const plotter::TimeScale scale = plotter::timeScale(first, last, 100);
    QCOMPARE(scale.low, low);
    QCOMPARE(scale.high, high);
    QList<int> seen;
    for (qint64 time : times)
        seen << scale.column(time);
    QCOMPARE(seen, columns);
}

void TestPlotParts::reduce_data()
{
    QTest::addColumn<QList<Row>>("rows");      // in time order, a column every 10 s from 0
    QTest::addColumn<QStringList>("columns");  // what each of the first columns shows
    QTest::addColumn<qint64>("interval");      // the usual time from one poll to the next, ms

    QTest::newRow("a reading every 10 s: one line")
        << QList<Row>{{0, 5}, {10, 6}, {20, 7}, {30, 8}} << QStringList{"1 5..5 5", "1 6..6 6 joined", "1 7..7 7 joined",
                                                                        "1 8..8 8 joined"}
        << 10 * Second;
    // The steps are 2, 2, 2 and 6 s. The usual interval is 2 s, not their mean of 3 s, so the 6 s
    // step is just three polls long and the line holds.
    QTest::newRow("several in a column: the range and the mean")
        << QList<Row>{{0, 5}, {2, 9}, {4, 7}, {6, 3}, {12, 4}} << QStringList{"4 3..9 6", "1 4..4 4 joined"} << 2 * Second;
    // The readings at 2 s and 10 s are four intervals apart, yet stay joined: the failed poll at 8
    // s counts as a poll, so no step between polls exceeds three intervals.
    QTest::newRow("a failed poll between neighbours does not break the line")
        << QList<Row>{{0, 5}, {2, 5}, {8, 0}, {10, 5}, {12, 5}} << QStringList{"2 5..5 5 x1", "2 5..5 5 joined"}
        << 2 * Second;
    QTest::newRow("a failed poll across a column without readings breaks it")
        << QList<Row>{{0, 5}, {10, 0}, {20, 5}} << QStringList{"1 5..5 5", "- x1", "1 5..5 5"} << 10 * Second;
    // The pause from 4 s to 20 s is 16 intervals of 1 s. It must not stretch the usual interval
    // itself, or the break would go unseen.
    QTest::newRow("a pause longer than three polls breaks it")
        << QList<Row>{{0, 5}, {1, 5}, {2, 5}, {3, 5}, {4, 5}, {20, 5}, {21, 5}, {22, 5}}
        << QStringList{"5 5..5 5", "-", "3 5..5 5"} << Second;
    // The step from 10 s to 40 s is exactly three intervals, which still joins, even across two
    // empty columns. The polls at 50 s and 60 s fall in columns that the list leaves out.
    QTest::newRow("a gap of three polls does not")
        << QList<Row>{{0, 5}, {10, 5}, {40, 5}, {50, 5}, {60, 5}}
        << QStringList{"1 5..5 5", "1 5..5 5 joined", "-", "-", "1 5..5 5 joined"} << 10 * Second;
}

void TestPlotParts::reduce()
{
    QFETCH(QList<Row>, rows);
    QFETCH(QStringList, columns);
    QFETCH(qint64, interval);

    // Set by hand rather than through timeScale, whose margins would move the column edges off the
    // round 10 s that the data rows count on.
    plotter::TimeScale scale;
    scale.low = 0;
    scale.high = 100 * Second;
    scale.columns = 10;
    // The reducer is told the number of rows up front, then takes them in time order; the columns
    // and the survey are read from what finish returns.
    plotter::Reducer reducer(scale, rows.size());
    for (const Row &r : rows)
        reducer.add(sample(r));
    const plotter::Reduction r = reducer.finish();
    QStringList seen;
    for (qsizetype c = 0; c < columns.size(); ++c)
        seen << shown(r.columns.columns[std::size_t(c)]);
    QCOMPARE(seen, columns);
    QCOMPARE(r.survey.typicalInterval, interval);
    QCOMPARE(r.survey.polls, qint64(rows.size()));
    QCOMPARE(r.survey.first, rows.constFirst().second * Second);
    QCOMPARE(r.survey.last, rows.constLast().second * Second);
}

void TestPlotParts::store_data()
{
    QTest::addColumn<QString>("order");
    QTest::addColumn<int>("rowsInMemory");

    // Five orders by three limits. The largest limit exceeds the 202 rows of the longest case. The
    // totals of 101, 151 and 202 rows do not divide by 7, so those cases cannot end on a full run.
    for (const char *order : {"in order", "backwards", "shuffled", "given twice", "halves overlapping"}) {
        QTest::addRow("%s, all in memory", order) << order << (1 << 20);
        QTest::addRow("%s, in runs of 7", order) << order << 7;
        QTest::addRow("%s, in runs of 1", order) << order << 1;
    }
}

void TestPlotParts::store()
{
    QFETCH(QString, order);
    QFETCH(int, rowsInMemory);

    // 100 polls a second apart, a reading and a failed poll at the same time among them.
    std::vector<Row> rows;
    // Seconds 3, 13 and so on to 93 are failed polls; the others read 1000 to 1006 Hz.
    for (qint64 k = 0; k < 100; ++k)
        rows.push_back({k, k % 10 == 3 ? 0 : std::int32_t(1000 + k % 7)});
    // Second 50 now has two readings, 1001 and 2000 Hz. They share a time but differ in value, so
    // both must come back.
    rows.push_back({50, 2000});
    // The orders change only this copy; rows stays the set of distinct rows to expect. The shuffle
    // has a fixed seed, so that a failure can be repeated.
    std::vector<Row> given = rows;
    if (order == QLatin1String("backwards"))
        std::reverse(given.begin(), given.end());
    else if (order == QLatin1String("shuffled"))
        std::shuffle(given.begin(), given.end(), std::mt19937(7));
    else if (order == QLatin1String("given twice"))
        given.insert(given.end(), rows.begin(), rows.end());
    else if (order == QLatin1String("halves overlapping"))
        given.insert(given.begin() + 30, rows.begin() + 20, rows.begin() + 70);

    // With parentheses in place of the braces, this line would declare a function.
    plotter::SampleStore store{std::size_t(rowsInMemory)};
    QString error;
    for (const Row &r : given)
        QVERIFY2(store.add(sample(r), error), qPrintable(error));
    // The span counts rows as they were added, repeats included: "given twice" has 202 polls here,
    // though only 101 rows come back below.
    QCOMPARE(store.span().polls, qint64(given.size()));
    QCOMPARE(store.span().first, qint64(0));
    QCOMPARE(store.span().last, 99 * Second);
    // Failed polls carry 0 Hz and must stay out of the range, or the low would be 0.
    QCOMPARE(store.span().low, 1000);
    QCOMPARE(store.span().high, 2000);
    // Rows may spill only once more are given than the limit holds.
    QCOMPARE(store.spilledRuns() > 0, rowsInMemory < int(given.size()));

    std::vector<rows::PlotSample> back;
    QVERIFY2(store.forEach([&back](const rows::PlotSample &s) { back.push_back(s); }, error), qPrintable(error));
    QCOMPARE(back.size(), rows.size());
    // The order the store must follow: by time, then a failed poll before readings, then readings
    // by rising frequency. So 1001 precedes 2000 at second 50.
    std::sort(rows.begin(), rows.end(), [](const Row &a, const Row &b) {
        return a.second != b.second ? a.second < b.second : (a.hz == 0 ? b.hz != 0 : b.hz != 0 && a.hz < b.hz);
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const rows::PlotSample expected = sample(rows[i]);
        QVERIFY2(back[i].msecsSinceEpoch == expected.msecsSinceEpoch && back[i].ok == expected.ok
                     && back[i].frequencyHz == expected.frequencyHz,
                 qPrintable(QStringLiteral("row %1: %2 %3").arg(i).arg(back[i].msecsSinceEpoch).arg(back[i].frequencyHz)));
    }
}

void TestPlotParts::storeWithoutATemporaryFolder()
{
    // What fits in memory needs no temporary file; the first row past it says
    // where it could not go.
    const QByteArray folder = qgetenv("TMPDIR");
    // Set before the store is made, so the folder is already wrong whenever the store looks it up.
    qputenv("TMPDIR", "/nonexistent/taravox");
    plotter::SampleStore store{2};
    QString error;
    const bool kept = store.add(sample({1, 5}), error) && store.add(sample({2, 5}), error);
    const bool past = store.add(sample({3, 5}), error);
    // The checks wait until after this line because a failing QVERIFY returns at once and would
    // leave later tests with the nonexistent folder.
    qputenv("TMPDIR", folder);
    QVERIFY2(kept, qPrintable(error));
    QVERIFY(!past);
    QCOMPARE(error, QStringLiteral("cannot set the rows aside in /nonexistent/taravox: No such file or directory"));
}

void TestPlotParts::isoTimeIsUtcWhateverTheZone_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<qint64>("ms");   // -1 for none

    // 02:30 is missing from Paris clocks on the first date and occurs twice on the second, so
    // reading the text as local time would give a wrong or ambiguous result.
    const qint64 spring = at("2026-03-29T02:30:00Z"), autumn = at("2026-10-25T02:30:00Z");
    // Europe/Paris skips 02:00 to 03:00 on 2026-03-29 and repeats it on 2026-10-25.
    QTest::newRow("in the hour skipped") << QByteArray("2026-03-29T02:30") << spring;
    QTest::newRow("with seconds") << QByteArray("2026-03-29T02:30:00") << spring;
    QTest::newRow("with a space") << QByteArray("2026-03-29 02:30:00") << spring;
    QTest::newRow("in the hour repeated, with ms") << QByteArray("2026-10-25T02:30:00.250") << autumn + 250;
    // A date alone stands for its midnight in UTC.
    QTest::newRow("a date") << QByteArray("2026-03-29") << at("2026-03-29T00:00:00Z");
    QTest::newRow("Z") << QByteArray("2026-03-29T02:30:00Z") << spring;
    QTest::newRow("the rows' own form") << QByteArray("2026-03-29T02:30:00.123Z") << spring + 123;
    QTest::newRow("an offset east") << QByteArray("2026-03-29T04:30:00+02:00") << spring;
    // 21:30 at five hours behind UTC is 02:30 on the following day, so the offset must carry into
    // the date.
    QTest::newRow("an offset west") << QByteArray("2026-03-28T21:30-05:00") << spring;
    QTest::newRow("not a time") << QByteArray("yesterday") << qint64(-1);
    // Must be refused, not rolled over into March.
    QTest::newRow("no such day") << QByteArray("2026-02-30T00:00") << qint64(-1);
    QTest::newRow("no such hour") << QByteArray("2026-03-29T25:00") << qint64(-1);
    QTest::newRow("no separator") << QByteArray("2026-03-29X02:30") << qint64(-1);
}

void TestPlotParts::isoTimeIsUtcWhateverTheZone()
{
    QFETCH(QByteArray, text);
    QFETCH(qint64, ms);

    const QByteArray zone = qgetenv("TZ");
    // Zones east and west of UTC, with differing clock changes: Lord Howe moves by half an hour,
    // not a whole one.
    for (const char *tz : {"Europe/Paris", "America/New_York", "Australia/Lord_Howe", "UTC"}) {
        // The C library rereads TZ when tzset is called, so each change of the variable is
        // followed by one.
        qputenv("TZ", tz);
        ::tzset();
        const std::optional<qint64> read = rows::parseIsoTime(text);
        QVERIFY2(read.value_or(-1) == ms, qPrintable(QStringLiteral("TZ=%1: %2").arg(tz).arg(read.value_or(-1))));
    }
    // A null value means TZ was not set before, so it is removed rather than set to an empty
    // string.
    zone.isNull() ? qunsetenv("TZ") : qputenv("TZ", zone);
    ::tzset();
}

// Runs the tests on a QCoreApplication, so no display is needed. The moc include after it is there
// because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestPlotParts)
#include "tst_plot_parts.moc"
