// An output of the rows: somewhere each poll's row goes, as soon as the poll
// ends. The row file is one, and so are a metrics endpoint, a broker and the
// run's own summary. The run owns none of them: it is handed them before the
// start, calls each in the same order for every row, and learns from any of
// them, through endRun(), that it must end, without knowing which it is.
#pragma once

#include "rows.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <utility>

namespace rows {

// Why an output ends the run.
struct RunEnding {
    enum class Why {
        Done,      // nobody takes the rows any more (`| head`): the run ends quietly, as one that is over
        Stopped,   // a stop signal came while the output waited: the run ends as the signal asks
        Failed,    // the rows cannot go where they were asked to: the run ends on error, with status 1
    };
    Why why = Why::Done;
    QString error;   // for Failed: one line naming what failed
};

class RowSink {
public:
    using EndRun = std::function<void(const RunEnding &)>;

    virtual ~RowSink() = default;

    // At the start, before the link opens: false, with the reason in error,
    // when the run cannot do what was asked (an address that cannot be bound).
    virtual bool start(QString &error) = 0;
    // Once the link is open, before the first poll: where something goes
    // ahead of the rows (the CSV header), so that a run that cannot start
    // leaves it nowhere.
    virtual void begin() {}
    // Each poll's row, as soon as the poll ends. Returns at once: a sink that
    // talks to a server does so on its own time, never on the poll's.
    virtual void take(const Row &row) = 0;
    // At an orderly end, before the summary is said.
    virtual void finish() {}
    // What the sink adds to the summary, if anything.
    virtual QStringList summaryLines() const { return {}; }

    // Given by the run before start(): how the output tells it to end.
    void setEndRun(EndRun endRun) { endRun_ = std::move(endRun); }

protected:
    // During any of the calls above, or later from the event loop (an
    // output that writes on its own time). Called during one, the row or the
    // start goes no further than this output.
    void endRun(const RunEnding &ending) const
    {
        if (endRun_)
            endRun_(ending);
    }

private:
    EndRun endRun_;
};

}  // namespace rows
