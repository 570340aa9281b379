// The plot's parts that need no pixels: the time axis's ticks and labels,
// and the chart's time range cut into columns, as tables of cases.
#include "columns.h"
#include "time_axis.h"

#include <QDateTime>
#include <QTest>

using plotter::Day;
using plotter::Hour;
using plotter::Minute;
using plotter::Second;

namespace {

qint64 at(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toMSecsSinceEpoch();
}

}  // namespace

class TestPlotParts : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void timeAxis_data();
    void timeAxis();
    void timeScale_data();
    void timeScale();
};

void TestPlotParts::timeAxis_data()
{
    QTest::addColumn<qint64>("low");
    QTest::addColumn<qint64>("high");
    QTest::addColumn<qint64>("step");
    QTest::addColumn<QStringList>("labels");   // each tick's lines, joined by " / "

    QTest::newRow("a minute: seconds") << at("2026-12-30T07:59:58Z") << at("2026-12-30T08:01:01Z") << 10 * Second
                                       << QStringList{"08:00:00", "08:00:10", "08:00:20", "08:00:30", "08:00:40",
                                                      "08:00:50", "08:01:00"};
    QTest::newRow("an hour: clock times") << at("2026-12-30T07:58:00Z") << at("2026-12-30T09:01:00Z") << 10 * Minute
                                          << QStringList{"08:00", "08:10", "08:20", "08:30", "08:40", "08:50", "09:00"};
    QTest::newRow("into the night: the date under each day's first tick")
        << at("2026-12-30T20:50:00Z") << at("2026-12-31T03:10:00Z") << Hour
        << QStringList{"21:00 / 2026-12-30", "22:00", "23:00", "00:00 / 2026-12-31", "01:00", "02:00", "03:00"};
    QTest::newRow("three weeks: Mondays") << at("2026-12-06T12:00:00Z") << at("2026-12-28T12:00:00Z") << 7 * Day
                                          << QStringList{"2026-12-07", "2026-12-14", "2026-12-21", "2026-12-28"};
    QTest::newRow("a year: eight weeks at a time, from a Monday")
        << at("2026-01-01T00:00:00Z") << at("2026-12-31T00:00:00Z") << 56 * Day
        << QStringList{"2026-02-16", "2026-04-13", "2026-06-08", "2026-08-03", "2026-09-28", "2026-11-23"};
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
    QTest::newRow("a day, a 50th either side")
        << t << t + Day << t - Day / 50 << t + Day + Day / 50
        << QList<qint64>{t, t + Day / 2, t + Day, t - Day, t + 2 * Day} << QList<int>{1, 50, 98, 0, 99};
    QTest::newRow("one poll: ten seconds about it") << t << t << t - 5 * Second - 200 << t + 5 * Second + 200
                                                     << QList<qint64>{t} << QList<int>{50};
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

QTEST_GUILESS_MAIN(TestPlotParts)
#include "tst_plot_parts.moc"
