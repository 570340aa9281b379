/*
 * Runs one reading session on the event loop, from opening the outputs and the source to the
 * summary and the plot. start() opens them in turn and stops at the first failure; polling begins
 * at the source's ready signal, which sets up the schedule. Each poll() hands its row to the
 * summary, the sinks and the writer, then picks the next slot and arms the timer for it. Failures,
 * signals and normal ends alike go through end(), which acts once, guarded by ended_, and emits
 * finished.
 */
#include "reader.h"

#include "plot_request.h"
#include "termination_signals.h"

#include <QDateTime>

#include <algorithm>

Q_LOGGING_CATEGORY(lcRead, "taravox.read", QtWarningMsg)

namespace reader {

namespace {

using Clock = FixedRateSchedule::Clock;

qint64 msecs(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

QString formatName(RowFormat format)
{
    switch (format) {
    case RowFormat::Csv: return QStringLiteral("CSV");
    case RowFormat::JsonLines: return QStringLiteral("JSON lines");
    case RowFormat::Influx: return QStringLiteral("InfluxDB lines");
    }
    return {};
}

}  // namespace

Reader::Reader(const Options &options, CounterSource &source, QObject *parent)
    : QObject(parent), options_(options), source_(source), console_(options.quiet)
{
    // Each poll arms the timer for the next one, so timeouts cannot pile up behind a slow poll.
    pollTimer_.setSingleShot(true);
    pollTimer_.setTimerType(Qt::PreciseTimer);
    connect(&pollTimer_, &QTimer::timeout, this, &Reader::pollWhenDue);
    // Only on a terminal: the elapsed time moves on between polls too.
    statusTimer_.setInterval(1000);
    connect(&statusTimer_, &QTimer::timeout, this, &Reader::showStatus);
    auto *signals_ = new panel::TerminationSignals(this);
    connect(signals_, &panel::TerminationSignals::received, this, &Reader::stop);
    connect(&source_, &CounterSource::ready, this, &Reader::beginPolling);
}

void Reader::start()
{
    // The plot and the output first: what cannot be written is found out
    // before the port's lines move. The header waits for the port, so that a
    // run that cannot start leaves no header without rows behind.
    QString plotError;
    if (!plotCanBeDrawn(options_.plotPath, plotError)) {
        end(1, plotError);
        return;
    }
    if (writer_.open(options_.outputPath) != RowWriter::Result::Written) {
        end(1, writer_.error());
        return;
    }
    for (RowSink *sink : sinks_) {
        QString error;
        if (!sink->start(error)) {
            end(1, error);
            return;
        }
    }
    if (!source_.open()) {
        end(1, source_.error());
        return;
    }
    console_.say(QStringLiteral("reading %1, writing %2 to %3")
                     .arg(source_.description(), formatName(options_.format), writer_.name()));
    switch (writer_.writeHeader(options_.format)) {
    case RowWriter::Result::Written: break;
    case RowWriter::Result::PipeClosed: end(0); break;
    case RowWriter::Result::Failed: end(1, writer_.error()); break;
    }
}

void Reader::beginPolling()
{
    // A second ready signal must not restart the schedule, and one that comes after the end must
    // not start the timers again.
    if (ended_ || schedule_)
        return;
    // Slot 0 is due now, so time spent waiting for the source does not count against the duration.
    schedule_.emplace(Clock::now(), std::chrono::duration_cast<std::chrono::milliseconds>(options_.interval),
                      options_.duration);
    if (console_.hasStatusLine())
        statusTimer_.start();
    poll();
}

void Reader::pollWhenDue()
{
    // A timer may come a fraction of a millisecond early; the slot is the rule.
    if (Clock::now() < schedule_->due(slot_)) {
        armTimer();
        return;
    }
    poll();
}

void Reader::armTimer()
{
    // Rounded up because the timer counts whole milliseconds: 2.3 ms left waits 3, where 2 would
    // wake before the slot is due. An overdue slot gives a negative wait, raised to 0 so that it
    // is polled on the next turn of the event loop.
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(schedule_->due(slot_) - Clock::now());
    pollTimer_.start(std::max<qint64>(0, wait.count()));
}

void Reader::poll()
{
    if (ended_)
        return;
    const Clock::time_point started = Clock::now();
    qCDebug(lcRead, "poll %lld due at +%lld ms, started %.3f ms after", slot_,
            msecs(schedule_->due(slot_) - schedule_->start()),
            std::chrono::duration<double, std::milli>(started - schedule_->due(slot_)).count());

    const PollResult result = source_.poll();
    Row row;
    // Taken after the poll returns, so the row carries the wall-clock time of the answer, not of
    // its slot.
    row.time = QDateTime::currentDateTimeUtc();
    row.status = result.status;
    if (result.status == Status::Ok) {
        row.record = result.record;
        row.frequencyHz = measure::DecodeMeasurement(result.record, source_.correctionDivisor());
    }
    // Counted and passed to the sinks before it is written, so a row that meets a closed pipe is
    // still in the summary.
    summary_.add(row);
    for (RowSink *sink : sinks_)
        sink->take(row);
    // Kept only when a plot is wanted, since the samples grow by one a poll for the whole run.
    if (!options_.plotPath.isEmpty())
        samples_.add({row.time.toMSecsSinceEpoch(), row.frequencyHz, row.status == Status::Ok});
    lastReading_ = row.status == Status::Ok ? groupDigits(row.frequencyHz) + QStringLiteral(" Hz")
                                            : QString::fromLatin1(statusName(row.status));

    // Rows and the status line may share one terminal.
    if (writer_.isTerminal())
        console_.clearStatus();
    switch (writer_.write(formatRow(options_.format, row, options_.origin()))) {
    case RowWriter::Result::Written: break;
    case RowWriter::Result::PipeClosed: end(0); return;   // `| head`: what was wanted has been read
    case RowWriter::Result::Failed: end(1, writer_.error()); return;
    }

    // Failed polls count as well: a count of 10 means ten rows, not ten good readings.
    if (options_.count && summary_.polls() >= *options_.count) {
        end(0);
        return;
    }
    const std::optional<qint64> next = schedule_->nextSlot(slot_, Clock::now());
    if (!next) {
        end(0);
        return;
    }
    if (*next > slot_ + 1)
        qCDebug(lcRead, "held up past %lld slots; the next poll is slot %lld", *next - slot_ - 1, *next);
    slot_ = *next;
    armTimer();
    showStatus();
}

void Reader::stop()
{
    // Signals are read by the event loop, never during a poll: the poll that
    // was under way has written its row by now.
    interrupted_ = true;
    end(0);
}

void Reader::end(int exitStatus, const QString &error)
{
    if (ended_)
        return;
    // Set before anything is closed, so that a further call made while the run winds up returns at
    // the check above.
    ended_ = true;
    pollTimer_.stop();
    statusTimer_.stop();
    source_.close();
    console_.clearStatus();
    // A failed run ends here, without the sinks' finish(), the summary or the plot.
    if (exitStatus != 0) {
        console_.error(error);
        Q_EMIT finished(exitStatus);
        return;
    }
    for (RowSink *sink : sinks_)
        sink->finish();
    for (const QString &line : summary_.lines())
        console_.say(line);
    for (const RowSink *sink : sinks_)
        for (const QString &line : sink->summaryLines())
            console_.say(line);
    if (!options_.plotPath.isEmpty()) {
        QString plotError;
        if (!requestPlot(options_.plotPath, QStringLiteral("Taravox counter, ") + source_.shortName(), samples_,
                         interrupted_ ? RunEnd::BySignal : RunEnd::ByItself, plotError)) {
            // An empty error means the drawing program has already said why on standard error; the
            // exit status becomes 1 either way.
            if (!plotError.isEmpty())
                console_.error(plotError);
            exitStatus = 1;
        }
    }
    Q_EMIT finished(exitStatus);
}

void Reader::showStatus()
{
    if (console_.hasStatusLine() && !ended_)
        console_.showStatus(statusText());
}

QString Reader::statusText() const
{
    QString text = QStringLiteral("%1 elapsed, %2 rows")
                       .arg(clockText(msecs(Clock::now() - schedule_->start())))
                       .arg(summary_.polls());
    if (!lastReading_.isEmpty())
        text += QStringLiteral(", last ") + lastReading_;
    if (const auto left = msecsLeft())
        text += QStringLiteral(", %1 left").arg(clockText(*left));
    return text;
}

std::optional<qint64> Reader::msecsLeft() const
{
    // Until the last poll starts.
    std::optional<qint64> left;
    const auto now = Clock::now();
    if (options_.count) {
        // With a count of 10 and slots 0 to 3 polled, slot_ is 4 and 6 polls remain, so the last
        // is slot 4 + 6 - 1 = 9. When a duration is set too, the nearer end is the one shown.
        const qint64 polls = *options_.count - summary_.polls();
        left = msecs(schedule_->due(slot_ + polls - 1) - now);
    }
    if (options_.duration) {
        const qint64 untilEnd = options_.duration->count() - msecs(now - schedule_->start());
        left = left ? std::min(*left, untilEnd) : untilEnd;
    }
    return left;
}

}  // namespace reader
