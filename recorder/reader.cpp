#include "reader.h"

#include "plot_request.h"
#include "termination_signals.h"

#include <QDateTime>

#include <algorithm>

Q_LOGGING_CATEGORY(lcRead, "taravox.read", QtWarningMsg)

namespace recorder {

namespace {

using Clock = FixedRateSchedule::Clock;

qint64 msecs(Clock::duration d)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

QString formatName(rows::RowFormat format)
{
    switch (format) {
    case rows::RowFormat::Csv: return QStringLiteral("CSV");
    case rows::RowFormat::JsonLines: return QStringLiteral("JSON lines");
    case rows::RowFormat::Influx: return QStringLiteral("InfluxDB lines");
    }
    return {};
}

}  // namespace

Reader::Reader(const Options &options, CounterSource &source, QObject *parent)
    : QObject(parent),
      options_(options),
      source_(source),
      console_(options.quiet),
      service_(std::chrono::duration_cast<std::chrono::milliseconds>(options.interval))
{
    connect(&pollTimer_, &BootTimer::timeout, this, &Reader::pollWhenDue);
    // Only on a terminal: the elapsed time moves on between polls too.
    statusTimer_.setInterval(1000);
    connect(&statusTimer_, &QTimer::timeout, this, &Reader::showStatus);
    auto *signals_ = new termination::TerminationSignals(this);
    connect(signals_, &termination::TerminationSignals::received, this, &Reader::stop);
    connect(&source_, &CounterSource::ready, this, &Reader::beginPolling);
    connect(&source_, &CounterSource::notice, this, [this](const QString &text) { console_.notice(text); });
}

void Reader::start()
{
    if (!pollTimer_.isValid()) {
        end(1, QStringLiteral("cannot make the timer the polls are due by: %1").arg(pollTimer_.error()));
        return;
    }
    // The plot and the output first: what cannot be written is found out
    // before the port's lines move. The header waits for the port, so that a
    // run that cannot start leaves no header without rows behind.
    QString plotError;
    if (!plotCanBeDrawn(options_.plotPath, plotError)) {
        end(1, plotError);
        return;
    }
    switch (writer_.open(options_.outputPath)) {
    case rowfile::RowWriter::Result::Written: break;
    case rowfile::RowWriter::Result::Interrupted: stop(); return;   // stopped while a FIFO waited for its reader
    default: end(1, writer_.error()); return;
    }
    for (rows::RowSink *sink : sinks_) {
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
    case rowfile::RowWriter::Result::Written: break;
    case rowfile::RowWriter::Result::PipeClosed: end(0); break;
    case rowfile::RowWriter::Result::Interrupted: stop(); break;
    case rowfile::RowWriter::Result::Failed: end(1, writer_.error()); break;
    }
}

void Reader::beginPolling()
{
    if (ended_ || schedule_)
        return;
    schedule_.emplace(Clock::now(), std::chrono::duration_cast<std::chrono::milliseconds>(options_.interval),
                      options_.duration);
    // Each poll refreshes the line; between polls only a long interval
    // leaves the elapsed time standing long enough to need a timer.
    if (console_.hasStatusLine() && options_.interval > std::chrono::seconds(1))
        statusTimer_.start();
    service_.pollingBegan();
    pollWhenDue();
}

void Reader::pollWhenDue()
{
    // The slot is decided now, at the poll's start: a timer that comes a
    // little early waits again, one that comes after a stall runs the
    // latest slot due.
    const FixedRateSchedule::Decision decision = schedule_->decide(lastPolled_, Clock::now());
    switch (decision.action) {
    case FixedRateSchedule::Decision::Wait: pollTimer_.start(decision.at); return;
    case FixedRateSchedule::Decision::End: end(0); return;
    case FixedRateSchedule::Decision::Poll: poll(decision.slot); return;
    }
}

void Reader::poll(qint64 slot)
{
    if (ended_)
        return;
    const Clock::time_point started = Clock::now();
    if (lastPolled_ && slot > *lastPolled_ + 1)
        qCDebug(lcRead, "held up past %lld slots; polling slot %lld", slot - *lastPolled_ - 1, slot);
    qCDebug(lcRead, "poll %lld due at +%lld ms, started %.3f ms after", slot,
            msecs(schedule_->due(slot) - schedule_->start()),
            std::chrono::duration<double, std::milli>(started - schedule_->due(slot)).count());
    lastPolled_ = slot;

    const PollResult result = source_.poll();
    rows::Row row;
    row.time = QDateTime::currentDateTimeUtc();
    row.status = result.status;
    if (result.status == rows::Status::Ok) {
        row.record = result.record;
        row.frequencyHz = measure::DecodeMeasurement(result.record, source_.correctionDivisor());
    }
    for (rows::RowSink *sink : sinks_)
        sink->take(row);
    lastReading_ = row.status == rows::Status::Ok ? rows::groupDigits(row.frequencyHz) + QStringLiteral(" Hz")
                                            : QString::fromLatin1(rows::statusName(row.status));

    // Rows and the status line may share one terminal.
    if (writer_.isTerminal())
        console_.clearStatus();
    switch (writer_.write(rows::formatRow(options_.format, row, options_.origin()))) {
    case rowfile::RowWriter::Result::Written: break;
    case rowfile::RowWriter::Result::PipeClosed: end(0); return;   // `| head`: what was wanted has been read
    case rowfile::RowWriter::Result::Interrupted: stop(); return;  // a stop signal while the output was blocked
    case rowfile::RowWriter::Result::Failed: end(1, writer_.error()); return;
    }
    // Counted once written: the summary and the plot tell of the rows kept.
    summary_.add(row);
    service_.polled(lastReading_, row.time.date());
    if (!options_.plotPath.isEmpty())
        samples_.add({row.time.toMSecsSinceEpoch(), row.frequencyHz, row.status == rows::Status::Ok});

    if (options_.count && summary_.polls() >= *options_.count) {
        end(0);
        return;
    }
    // Said again when the timer comes; asked now so that a run whose time
    // is up ends with its last row rather than an interval later.
    const FixedRateSchedule::Decision next = schedule_->decide(lastPolled_, Clock::now());
    if (next.action == FixedRateSchedule::Decision::End) {
        end(0);
        return;
    }
    pollTimer_.start(next.at);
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
    ended_ = true;
    service_.stopping();
    pollTimer_.stop();
    statusTimer_.stop();
    source_.close();
    console_.clearStatus();
    if (exitStatus != 0) {
        console_.error(error);
        Q_EMIT finished(exitStatus);
        return;
    }
    for (rows::RowSink *sink : sinks_)
        sink->finish();
    for (const QString &line : summary_.lines())
        console_.say(line);
    for (const rows::RowSink *sink : sinks_)
        for (const QString &line : sink->summaryLines())
            console_.say(line);
    if (!options_.plotPath.isEmpty()) {
        QString plotError;
        if (!requestPlot(options_.plotPath, QStringLiteral("Taravox counter, ") + source_.shortName(), samples_,
                         interrupted_ ? RunEnd::BySignal : RunEnd::ByItself, plotError)) {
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
    const qint64 rows = summary_.polls();
    QString text = QStringLiteral("%1 elapsed, %2 %3")
                       .arg(rows::clockText(msecs(Clock::now() - schedule_->start())))
                       .arg(rows)
                       .arg(rows == 1 ? QStringLiteral("row") : QStringLiteral("rows"));
    if (!lastReading_.isEmpty())
        text += QStringLiteral(", last ") + lastReading_;
    if (const auto left = msecsLeft())
        text += QStringLiteral(", %1 left").arg(rows::clockText(*left));
    return text;
}

std::optional<qint64> Reader::msecsLeft() const
{
    // Until the last poll starts.
    std::optional<qint64> left;
    const auto now = Clock::now();
    if (options_.count && lastPolled_) {
        const qint64 polls = *options_.count - summary_.polls();
        left = msecs(schedule_->due(*lastPolled_ + polls) - now);
    }
    if (options_.duration) {
        const qint64 untilEnd = options_.duration->count() - msecs(now - schedule_->start());
        left = left ? std::min(*left, untilEnd) : untilEnd;
    }
    return left;
}

}  // namespace recorder
