// The reader's arithmetic, where a table of cases says more than a run of
// the program: durations as users write them, the statistics of the summary,
// which slot of the fixed-rate schedule runs when, and the timer that wakes
// the reader for it.
#include "boot_timer.h"
#include "options.h"
#include "schedule.h"
#include "summary.h"

#include <QSignalSpy>
#include <QTest>

#include <thread>
#include <vector>

using namespace std::chrono_literals;

class TestReaderParts : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void durations_data();
    void durations();
    void statistics_data();
    void statistics();
    void schedule_data();
    void schedule();
    void bootTimer_data();
    void bootTimer();
};

void TestReaderParts::durations_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("ms");   // -1: refused

    QTest::newRow("seconds") << "90" << qint64(90000);
    QTest::newRow("s") << "90s" << qint64(90000);
    QTest::newRow("m") << "15m" << qint64(900000);
    QTest::newRow("h") << "2h" << qint64(7200000);
    QTest::newRow("a fraction") << "1.5h" << qint64(5400000);
    QTest::newRow("zero") << "0" << qint64(-1);
    QTest::newRow("negative") << "-5" << qint64(-1);
    QTest::newRow("days") << "2d" << qint64(-1);
    QTest::newRow("unit first") << "h2" << qint64(-1);
    QTest::newRow("space") << "15 m" << qint64(-1);
    QTest::newRow("empty") << "" << qint64(-1);
    // Refused as a usage error that names the bound, not here.
    QTest::newRow("past a year") << "9000h" << qint64(32400000000);
    QTest::newRow("far past a year") << "99999999999999999999h" << qint64(316224000000);
}

void TestReaderParts::durations()
{
    QFETCH(QString, text);
    QFETCH(qint64, ms);
    const auto parsed = recorder::parseDuration(text);
    QCOMPARE(parsed ? parsed->count() : -1, ms);
}

void TestReaderParts::statistics_data()
{
    QTest::addColumn<QList<int>>("hertz");   // -1: a failed poll
    QTest::addColumn<QStringList>("lines");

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
    QTest::newRow("one reading") << QList<int>{1000} << QStringList{"1 poll, 1 ok, 0 failed (0 no-reply, 0 "
                                                                    "no-counter), " + span.arg("00:00.000", "0.0 s"),
                                                                    "frequency_hz over 1 ok row: min 1000, mean "
                                                                    "1000.0, max 1000, standard deviation n/a"};
    QTest::newRow("no readings") << QList<int>{-1, -1}
                                 << QStringList{"2 polls, 0 ok, 2 failed (2 no-reply, 0 no-counter), "
                                                    + span.arg("00:01.000", "1.0 s"),
                                                "frequency_hz: no ok rows"};
    // An hour at 1 s: the span reads in minutes.
    QList<int> hour(3601, 65568000);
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

    recorder::RunSummary summary;
    QDateTime time = QDateTime::fromString(QStringLiteral("2026-12-30T08:00:00.000Z"), Qt::ISODateWithMs);
    for (int hz : hertz) {
        rows::Row row;
        row.time = time;
        row.status = hz < 0 ? rows::Status::NoReply : rows::Status::Ok;
        row.frequencyHz = hz;
        summary.add(row);
        time = time.addSecs(1);
    }
    QCOMPARE(summary.lines(), lines);
}

void TestReaderParts::schedule_data()
{
    using Decision = recorder::FixedRateSchedule::Decision;
    QTest::addColumn<qint64>("intervalS");
    QTest::addColumn<qint64>("lastPolled");   // -1: none yet
    QTest::addColumn<qint64>("nowMs");        // on the schedule's clock, from the start
    QTest::addColumn<qint64>("durationMs");   // 0: none
    QTest::addColumn<int>("action");
    QTest::addColumn<qint64>("slot");

    const int wait = Decision::Wait, poll = Decision::Poll, end = Decision::End;
    QTest::newRow("the first poll, at once") << 1LL << -1LL << 0LL << 0LL << poll << 0LL;
    QTest::newRow("on time") << 1LL << 3LL << 4000LL << 0LL << poll << 4LL;
    QTest::newRow("a timer a little early") << 1LL << 3LL << 3999LL << 0LL << wait << 4LL;
    QTest::newRow("a little late") << 1LL << 3LL << 4150LL << 0LL << poll << 4LL;
    QTest::newRow("after a quick poll") << 1LL << 4LL << 4020LL << 0LL << wait << 5LL;
    QTest::newRow("late by most of a slot") << 1LL << 3LL << 4990LL << 0LL << poll << 4LL;
    // Held up: one poll for the latest slot due, no burst to make up...
    QTest::newRow("one slot late") << 1LL << 3LL << 5100LL << 0LL << poll << 5LL;
    QTest::newRow("many slots late") << 1LL << 3LL << 63400LL << 0LL << poll << 63LL;
    // ...and after it, back to waiting for the grid.
    QTest::newRow("after the poll that followed a stall") << 1LL << 63LL << 63050LL << 0LL << wait << 64LL;
    QTest::newRow("a poll that took longer than an interval") << 1LL << 4LL << 6300LL << 0LL << poll << 6LL;
    QTest::newRow("a night in suspend") << 10LL << 99LL << 36000500LL << 0LL << poll << 3600LL;
    QTest::newRow("suspended past the end of the duration") << 10LL << 5LL << 36000500LL << 7200000LL << end << 3600LL;
    QTest::newRow("last slot before the duration") << 1LL << 8LL << 8010LL << 10000LL << wait << 9LL;
    QTest::newRow("duration reached") << 1LL << 9LL << 9010LL << 10000LL << end << 10LL;
    QTest::newRow("half an interval left") << 1LL << 0LL << 10LL << 1500LL << wait << 1LL;
}

void TestReaderParts::schedule()
{
    using Schedule = recorder::FixedRateSchedule;
    QFETCH(qint64, intervalS);
    QFETCH(qint64, lastPolled);
    QFETCH(qint64, nowMs);
    QFETCH(qint64, durationMs);
    QFETCH(int, action);
    QFETCH(qint64, slot);

    // The clock is injected: the schedule is asked at the given moments.
    const Schedule::Clock::time_point start{std::chrono::hours(100)};
    const std::chrono::milliseconds interval = std::chrono::seconds(intervalS);
    const Schedule rate(start, interval,
                        durationMs ? std::optional(std::chrono::milliseconds(durationMs)) : std::nullopt);
    const Schedule::Decision decision = rate.decide(lastPolled < 0 ? std::nullopt : std::optional(lastPolled),
                                                    start + std::chrono::milliseconds(nowMs));
    QCOMPARE(int(decision.action), action);
    QCOMPARE(decision.slot, slot);
    // Every slot is on the grid of whole intervals from the start.
    QCOMPARE(decision.at, start + slot * interval);
}

void TestReaderParts::bootTimer_data()
{
    QTest::addColumn<std::vector<int>>("startsMs");   // start() at now + each, one after the other
    QTest::addColumn<bool>("stopped");
    QTest::addColumn<int>("firesAfterMs");             // -1: does not fire

    // The moments a later start() replaces lie seconds apart, so that a
    // loaded machine's lateness cannot make one look like the other.
    QTest::newRow("in 80 ms") << std::vector<int>{80} << false << 80;
    QTest::newRow("a moment gone by") << std::vector<int>{-1000} << false << 0;
    QTest::newRow("moved later") << std::vector<int>{30, 600} << false << 600;
    QTest::newRow("moved earlier") << std::vector<int>{8000, 40} << false << 40;
    QTest::newRow("stopped") << std::vector<int>{40} << true << -1;
    QTest::newRow("stopped after its moment") << std::vector<int>{-10} << true << -1;
}

void TestReaderParts::bootTimer()
{
    QFETCH(std::vector<int>, startsMs);
    QFETCH(bool, stopped);
    QFETCH(int, firesAfterMs);

    recorder::BootTimer timer;
    QVERIFY(timer.isValid());
    std::vector<recorder::BootClock::time_point> firedAt;
    connect(&timer, &recorder::BootTimer::timeout, this, [&] { firedAt.push_back(recorder::BootClock::now()); });
    const auto start = recorder::BootClock::now();
    for (const int ms : startsMs)
        timer.start(start + std::chrono::milliseconds(ms));
    if (stopped) {
        // Past the moment of the one already gone by, its expiry not yet read.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        timer.stop();
        QTest::qWait(400);
        QVERIFY(firedAt.empty());
        return;
    }
    // It fires, never before its moment and well before any moment it
    // replaced, and once.
    QTRY_VERIFY_WITH_TIMEOUT(!firedAt.empty(), 7000);
    QTest::qWait(200);
    QCOMPARE(firedAt.size(), std::size_t(1));
    QVERIFY(firedAt.front() >= start + std::chrono::milliseconds(firesAfterMs));
    QVERIFY(firedAt.front() < start + std::chrono::milliseconds(7000));
}

QTEST_GUILESS_MAIN(TestReaderParts)
#include "tst_reader_parts.moc"
