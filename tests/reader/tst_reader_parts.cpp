// The reader's arithmetic, where a table of cases says more than a run of
// the program: durations as users write them, the statistics of the summary,
// and the slots of the fixed-rate schedule.
#include "options.h"
#include "schedule.h"
#include "summary.h"

#include <QTest>

using namespace std::chrono_literals;

// Feeds tables of cases straight to parseDuration, RunSummary and FixedRateSchedule, with no child
// process and no waiting. Each _data method fills the rows that Qt Test hands one by one to the
// method it is named after. Times are computed and not measured: the statistics build rows one
// second apart from a fixed UTC start, and the schedule gets its end times as offsets from the
// start. Where a call may return no value, the tables hold -1 and the test turns the missing value
// into -1 before comparing.
class TestReaderParts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void durations_data();
    void durations();
    void statistics_data();
    void statistics();
    void schedule_data();
    void schedule();
};

void TestReaderParts::durations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms");   // -1: refused

    QTest::newRow("seconds") << "90" << qint64(90000);
    QTest::newRow("s") << "90s" << qint64(90000);
    QTest::newRow("m") << "15m" << qint64(900000);
    QTest::newRow("h") << "2h" << qint64(7200000);
    // 1.5 * 3600 s = 5400 s, so the unit must be applied before anything is rounded.
    QTest::newRow("a fraction") << "1.5h" << qint64(5400000);
    // Zero is refused and not taken as "no limit".
    QTest::newRow("zero") << "0" << qint64(-1);
    QTest::newRow("negative") << "-5" << qint64(-1);
    QTest::newRow("days") << "2d" << qint64(-1);
    QTest::newRow("unit first") << "h2" << qint64(-1);
    QTest::newRow("space") << "15 m" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    // 9000 / 24 = 375 days: the text is well formed, and only its size gets it refused.
    QTest::newRow("past a year") << "9000h" << qint64(-1);
}

void TestReaderParts::durations()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    const auto parsed = reader::parseDuration(text);
    QCOMPARE(parsed ? parsed->count() : -1, ms);
}

void TestReaderParts::statistics_data()
{
    QTest::addColumn<QList<int>>("hertz");   // -1: a failed poll
    QTest::addColumn<QStringList>("lines");

    // Rows are 1 s apart, so n polls span n - 1 seconds: 3 polls end at 08:00:02.000, after 2.0 s.
    // Failed polls take up their second too, so ten polls with two failures span 9.0 s.
    const QString span = QStringLiteral("from 2026-12-30T08:00:00.000Z to 2026-12-30T08:%1Z (%2)");
    QTest::newRow("steady") << QList<int>{49380, 49380, 49380}
                            << QStringList{"3 polls, 3 ok, 0 failed (0 no-reply, 0 no-counter), "
                                               + span.arg("00:02.000", "2.0 s"),
                                           "frequency_hz over 3 ok rows: min 49380, mean 49380.0, max 49380, "
                                           "standard deviation 0.0"};
    // Sample deviation of 2, 4, 4, 4, 5, 5, 7, 9 (mean 5) is sqrt(32/7).
    QTest::newRow("spread, with failures")
        << QList<int>{50000002, -1, 50000004, 50000004, 50000004, -1, 50000005, 50000005, 50000007, 50000009}
        << QStringList{"10 polls, 8 ok, 2 failed (2 no-reply, 0 no-counter), " + span.arg("00:09.000", "9.0 s"),
                       "frequency_hz over 8 ok rows: min 50000002, mean 50000005.0, max 50000009, "
                       "standard deviation 2.1"};
    // A sample deviation divides by n - 1, which is 0 here, so 0.0 has to be given without
    // dividing. The words turn singular as well: 1 poll, 1 ok row.
    QTest::newRow("one reading") << QList<int>{1000} << QStringList{"1 poll, 1 ok, 0 failed (0 no-reply, 0 "
                                                                    "no-counter), " + span.arg("00:00.000", "0.0 s"),
                                                                    "frequency_hz over 1 ok row: min 1000, mean "
                                                                    "1000.0, max 1000, standard deviation 0.0"};
    // Without an ok row there is no minimum or mean to give, but the span still covers both failed
    // polls.
    QTest::newRow("no readings") << QList<int>{-1, -1}
                                 << QStringList{"2 polls, 0 ok, 2 failed (2 no-reply, 0 no-counter), "
                                                    + span.arg("00:01.000", "1.0 s"),
                                                "frequency_hz: no ok rows"};
    // An hour at 1 s: the span reads in minutes.
    QList<int> hour(3601, 65568000);
    // From the first of 3601 rows to the last is 3600 s, exactly 1 h. The readings add up to 3601
    // * 65568000 = 236110368000, more than a 32-bit integer holds.
    QTest::newRow("an hour at the top of the range")
        << hour << QStringList{"3601 polls, 3601 ok, 0 failed (0 no-reply, 0 no-counter), from "
                               "2026-12-30T08:00:00.000Z to 2026-12-30T09:00:00.000Z (1 h 00 min)",
                               "frequency_hz over 3601 ok rows: min 65568000, mean 65568000.0, max 65568000, "
                               "standard deviation 0.0"};
}

void TestReaderParts::statistics()
{
    QFETCH(QList<int>, hertz);
    QFETCH(QStringList, lines);

    reader::RunSummary summary;
    QDateTime time = QDateTime::fromString(QStringLiteral("2026-12-30T08:00:00.000Z"), Qt::ISODateWithMs);
    for (int hz : hertz) {
        reader::Row row;
        row.time = time;
        row.status = hz < 0 ? reader::Status::NoReply : reader::Status::Ok;
        // Failed rows carry -1 here, so the summary must go by the status; taken as a reading, -1
        // would become the minimum.
        row.frequencyHz = hz;
        summary.add(row);
        time = time.addSecs(1);
    }
    // In the case with a spread, dividing 32 by 8 instead of 7 would give 2.0 and not 2.1. Its
    // readings lie near 50000000 so that rounding shows: eight squares of that size add up to
    // about 2e16, beyond the integers a double holds exactly.
    QCOMPARE(summary.lines(), lines);
}

void TestReaderParts::schedule_data()
{
    // Slots count from 0, and slot n is due n seconds after the start.
    QTest::addColumn<qint64>("done");        // the slot whose poll just ended
    QTest::addColumn<qint64>("endedAtMs");   // when, from the start
    QTest::addColumn<qint64>("durationMs");  // 0: none
    QTest::addColumn<qint64>("next");        // -1: the run is over

    // Interval 1 s.
    QTest::newRow("a quick poll") << qint64(0) << qint64(5) << qint64(0) << qint64(1);
    // Ended at 3900 ms, before slot 4 is due at 4000 ms, so 100 ms of waiting remain.
    QTest::newRow("a poll that took 900 ms") << qint64(3) << qint64(3900) << qint64(0) << qint64(4);
    // Slot 4 was due at 4000 ms and is 990 ms late, yet it is still polled because slot 5 is not
    // due. In the next case, ended at 6400 ms, slots 4 and 5 are dropped and slot 6, due at 6000
    // ms, follows.
    QTest::newRow("late by most of a slot") << qint64(3) << qint64(4990) << qint64(0) << qint64(4);
    // Held up (a stopped process, a suspended machine): no burst to make up.
    QTest::newRow("held up past two slots") << qint64(3) << qint64(6400) << qint64(0) << qint64(6);
    QTest::newRow("last slot before the duration") << qint64(8) << qint64(8010) << qint64(10000) << qint64(9);
    // Slot 10 would be due at 10000 ms, exactly the duration, and no longer counts: 10 s at 1 s
    // gives slots 0 to 9, ten polls.
    QTest::newRow("duration reached") << qint64(9) << qint64(9010) << qint64(10000) << qint64(-1);
    // Slot 1 is due at 1000 ms, before 1500 ms; the interval after it need not fit in whole.
    QTest::newRow("half an interval left") << qint64(0) << qint64(10) << qint64(1500) << qint64(1);
}

void TestReaderParts::schedule()
{
    QFETCH(qint64, done);
    QFETCH(qint64, endedAtMs);
    QFETCH(qint64, durationMs);
    QFETCH(qint64, next);

    const auto start = reader::FixedRateSchedule::Clock::now();
    const reader::FixedRateSchedule rate(
        start, 1s, durationMs ? std::optional(std::chrono::milliseconds(durationMs)) : std::nullopt);
    const auto slot = rate.nextSlot(done, start + std::chrono::milliseconds(endedAtMs));
    QCOMPARE(slot ? *slot : -1, next);
    // Due times count from the start and not from the end of the last poll, so a slow poll does
    // not shift the later ones.
    if (slot)
        QCOMPARE(rate.due(*slot) - start, std::chrono::milliseconds(*slot * 1000));
}

QTEST_GUILESS_MAIN(TestReaderParts)
#include "tst_reader_parts.moc"
