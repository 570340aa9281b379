// Somewhere besides the row output that each poll's row also goes to: a
// metrics endpoint, a broker. The reader owns none of them; main() makes
// those the command line asks for and hands them over before the start.
#pragma once

#include "rows.h"

#include <QString>
#include <QStringList>

namespace rows {

class RowSink {
public:
    virtual ~RowSink() = default;

    // At the start, before the link opens: false, with the reason in error,
    // when the run cannot do what was asked (an address that cannot be bound).
    virtual bool start(QString &error) = 0;
    // Each poll's row, as soon as the poll ends. Returns at once: a sink that
    // talks to a server does so on its own time, never on the poll's.
    virtual void take(const Row &row) = 0;
    // At an orderly end, before the summary is said.
    virtual void finish() {}
    // What the sink adds to the summary, if anything.
    virtual QStringList summaryLines() const { return {}; }
};

}  // namespace rows
