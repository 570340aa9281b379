// One reading run: polls at a fixed rate from the start, a row for each as
// soon as it ends, and an orderly end (count or duration reached, a stop
// signal, a closed pipe) or an end on a runtime error.
#pragma once

#include "boot_timer.h"
#include "console.h"
#include "counter_source.h"
#include "options.h"
#include "plot_samples.h"
#include "row_sink.h"
#include "row_writer.h"
#include "schedule.h"
#include "service_notifier.h"
#include "summary.h"

#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

#include <optional>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcRead)   // "taravox.read": debug says when each poll was due and when it ran

namespace recorder {

class Reader : public QObject {
    Q_OBJECT
public:
    Reader(const Options &options, CounterSource &source, QObject *parent = nullptr);

    // Before start(): each row goes to the sink too. The sink outlives the run.
    void addSink(rows::RowSink &sink) { sinks_.push_back(&sink); }

    // Opens the output, starts the sinks and opens the link, says what it
    // reads, and polls once the link is ready. finished() comes once, with
    // the exit status.
    void start();

Q_SIGNALS:
    void finished(int exitStatus);

private:
    void beginPolling();
    void pollWhenDue();
    void poll(qint64 slot);
    void stop();                          // a signal: after the poll under way
    void end(int exitStatus, const QString &error = {});
    void showStatus();
    QString statusText() const;
    std::optional<qint64> msecsLeft() const;

    Options options_;
    CounterSource &source_;
    Console console_;
    rowfile::RowWriter writer_;
    RunSummary summary_;
    std::optional<FixedRateSchedule> schedule_;
    std::optional<qint64> lastPolled_;    // the slot of the latest poll
    BootTimer pollTimer_;
    QTimer statusTimer_;
    QString lastReading_;
    ServiceNotifier service_;
    rows::PlotSamples samples_;                 // kept only for a plot
    std::vector<rows::RowSink *> sinks_;
    bool ended_ = false;
    bool interrupted_ = false;            // ended by a signal
};

}  // namespace recorder
