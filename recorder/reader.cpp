#include "reader.h"

#include "termination_signals.h"

#include <QDateTime>

#include <algorithm>
#include <utility>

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
      rowFile_(options.outputPath, options.format, options.origin()),
      plot_(options.plotPath),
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
    outputs_ = takingOrder();
    for (rows::RowSink *output : outputs_)
        output->setEndRun([this](const rows::RunEnding &ending) { endRun(ending); });
    QString error;
    const bool started = callOutputs(startingOrder(), [this, &error](rows::RowSink &output) {
        if (!output.start(error))
            endRun({rows::RunEnding::Why::Failed, error});
    });
    if (!started)
        return;
    if (!source_.open()) {
        end(1, source_.error());
        return;
    }
    console_.say(QStringLiteral("reading %1, writing %2 to %3")
                     .arg(source_.description(), formatName(options_.format), rowFile_.name()));
    callOutputs(outputs_, [](rows::RowSink &output) { output.begin(); });
}

std::vector<rows::RowSink *> Reader::startingOrder()
{
    // The plot and the row file first: what cannot be written is found out
    // before the other outputs start and before the port's lines move.
    // Their heads (the header) wait for the port, so that a run that cannot
    // start leaves no header without rows behind.
    std::vector<rows::RowSink *> outputs;
    if (!options_.plotPath.isEmpty())
        outputs.push_back(&plot_);
    outputs.push_back(&rowFile_);
    outputs.insert(outputs.end(), sinks_.begin(), sinks_.end());
    outputs.push_back(&summary_);
    return outputs;
}

std::vector<rows::RowSink *> Reader::takingOrder()
{
    // Every output takes every row: the row file writes on its own thread
    // and counts those it never wrote, so the summary, the plot, the metrics
    // and the broker all tell of the same polls.
    std::vector<rows::RowSink *> outputs(sinks_);
    outputs.push_back(&rowFile_);
    outputs.push_back(&summary_);
    if (!options_.plotPath.isEmpty())
        outputs.push_back(&plot_);
    return outputs;
}

bool Reader::callOutputs(const std::vector<rows::RowSink *> &outputs, const OutputCall &call)
{
    callingOutputs_ = true;
    for (rows::RowSink *output : outputs) {
        call(*output);
        if (ending_)
            break;   // the outputs after it are not called
    }
    callingOutputs_ = false;
    if (!ending_)
        return !ended_;
    endRun(*std::exchange(ending_, std::nullopt));
    return false;
}

void Reader::endRun(const rows::RunEnding &ending)
{
    // Asked during a call to the outputs: once that stops, where it is.
    if (callingOutputs_) {
        if (!ending_)
            ending_ = ending;
        return;
    }
    switch (ending.why) {
    case rows::RunEnding::Why::Done: end(0); return;
    case rows::RunEnding::Why::Stopped: stop(); return;
    case rows::RunEnding::Why::Failed: end(1, ending.error); return;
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
    logSlot(slot);
    lastPolled_ = slot;
    const rows::Row row = makeRow(source_.poll());
    if (handOut(row))
        scheduleNext();
}

void Reader::logSlot(qint64 slot) const
{
    const Clock::time_point started = Clock::now();
    if (lastPolled_ && slot > *lastPolled_ + 1)
        qCDebug(lcRead, "held up past %lld slots; polling slot %lld", slot - *lastPolled_ - 1, slot);
    qCDebug(lcRead, "poll %lld due at +%lld ms, started %.3f ms after", slot,
            msecs(schedule_->due(slot) - schedule_->start()),
            std::chrono::duration<double, std::milli>(started - schedule_->due(slot)).count());
}

rows::Row Reader::makeRow(const PollResult &result) const
{
    rows::Row row;
    row.time = QDateTime::currentDateTimeUtc();
    row.status = result.status;
    if (result.status == rows::Status::Ok) {
        row.record = result.record;
        row.frequencyHz = measure::DecodeMeasurement(result.record, source_.correctionDivisor());
    }
    return row;
}

bool Reader::handOut(const rows::Row &row)
{
    lastReading_ = row.status == rows::Status::Ok ? rows::groupDigits(row.frequencyHz) + QStringLiteral(" Hz")
                                                  : QString::fromLatin1(rows::statusName(row.status));
    // Rows and the status line may share one terminal.
    if (rowFile_.isTerminal())
        console_.clearStatus();
    if (!callOutputs(outputs_, [&row](rows::RowSink &output) { output.take(row); }))
        return false;
    service_.polled(lastReading_, row.time.date());
    return true;
}

void Reader::scheduleNext()
{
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
    source_.nextPollAt(next.at, std::chrono::duration_cast<std::chrono::milliseconds>(options_.interval));
    showStatus();
}

void Reader::stop()
{
    // A stop signal: read by the event loop between polls, or met by an
    // output that was waiting (a FIFO nobody opened, a pipe nobody reads).
    // Either way the row under way has gone to every output.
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
    for (rows::RowSink *output : outputs_)
        output->finish();
    // The run's own summary, then what each output adds to it.
    for (const QString &line : summary_.lines())
        console_.say(line);
    for (const rows::RowSink *output : outputs_)
        for (const QString &line : output->summaryLines())
            console_.say(line);
    if (!options_.plotPath.isEmpty()) {
        QString plotError;
        if (!plot_.draw(QStringLiteral("Taravox counter, ") + source_.shortName(),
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
