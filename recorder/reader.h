// One reading run: polls at a fixed rate from the start, a row for each as
// soon as it ends, handed to every output in one place, and an orderly end
// (count or duration reached, a stop signal, an output that takes no more
// rows) or an end on a runtime error.
#pragma once

#include "boot_timer.h"
#include "console.h"
#include "counter_source.h"
#include "options.h"
#include "plot_recording.h"
#include "row_file.h"
#include "row_sink.h"
#include "schedule.h"
#include "service_notifier.h"
#include "summary.h"

#include <QLoggingCategory>
#include <QObject>
#include <QTimer>

#include <functional>
#include <optional>
#include <vector>

Q_DECLARE_LOGGING_CATEGORY(lcRead)   // "taravox.read": debug says when each poll was due and when it ran

namespace recorder {

class Reader : public QObject {
    Q_OBJECT
public:
    Reader(const Options &options, CounterSource &source, QObject *parent = nullptr);

    // Before start(): each row goes to the sink too, before the row file, so
    // that a row the file cannot take still reaches it. The sink outlives
    // the run.
    void addSink(rows::RowSink &sink) { sinks_.push_back(&sink); }

    // Starts the outputs and opens the link, says what it reads, and polls
    // once the link is ready. finished() comes once, with the exit status.
    void start();

Q_SIGNALS:
    void finished(int exitStatus);

private:
    using OutputCall = std::function<void(rows::RowSink &)>;

    std::vector<rows::RowSink *> startingOrder();
    std::vector<rows::RowSink *> takingOrder();
    // Calls each output in turn until one ends the run; false when one did.
    bool callOutputs(const std::vector<rows::RowSink *> &outputs, const OutputCall &call);
    void endRun(const rows::RunEnding &ending);   // what an output asks
    void beginPolling();
    void pollWhenDue();
    void poll(qint64 slot);
    void logSlot(qint64 slot) const;      // debug: when it was due, when it ran
    rows::Row makeRow(const PollResult &result) const;
    bool handOut(const rows::Row &row);   // false when an output ended the run
    void scheduleNext();                  // or the end, when the run is over
    void stop();                          // as a stop signal asks
    void end(int exitStatus, const QString &error = {});
    void showStatus();
    QString statusText() const;
    std::optional<qint64> msecsLeft() const;

    Options options_;
    CounterSource &source_;
    Console console_;
    rowfile::RowFile rowFile_;
    RunSummary summary_;
    PlotRecording plot_;                  // an output only with --plot
    std::vector<rows::RowSink *> sinks_;  // those added
    std::vector<rows::RowSink *> outputs_;   // every row goes to each, in this order
    bool callingOutputs_ = false;
    std::optional<rows::RunEnding> ending_;   // asked for meanwhile
    std::optional<FixedRateSchedule> schedule_;
    std::optional<qint64> lastPolled_;    // the slot of the latest poll
    BootTimer pollTimer_;
    QTimer statusTimer_;
    QString lastReading_;
    ServiceNotifier service_;
    bool ended_ = false;
    bool interrupted_ = false;            // ended by a signal
};

}  // namespace recorder
