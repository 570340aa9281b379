// What a run amounts to, said at its end: how many polls and how they went,
// the time they span, and the spread of the readings. An output like the
// others, which takes each row after the row file has: it counts the rows
// kept.
#pragma once

#include "row_sink.h"
#include "rows.h"

#include <QDateTime>
#include <QStringList>

#include <cstdint>
#include <optional>

namespace recorder {

class RunSummary : public rows::RowSink {
public:
    bool start(QString &) override { return true; }
    void take(const rows::Row &row) override { add(row); }
    void add(const rows::Row &row);

    qint64 polls() const { return polls_; }
    qint64 failed() const { return noReply_ + noCounter_; }

    // Over the ok rows: the sample standard deviation; none for fewer than
    // two readings, where it is not defined.
    std::optional<double> standardDeviation() const;

    // The lines said at the end of a run, without the program's name: the
    // head of the summary, before what the other outputs add to it
    // (summaryLines()).
    QStringList lines() const;

private:
    QString deviationText() const;

    qint64 polls_ = 0, ok_ = 0, noReply_ = 0, noCounter_ = 0;
    QDateTime first_, last_;
    std::int32_t minimum_ = 0, maximum_ = 0;
    // Welford's running mean and sum of squared deviations: one pass, and no
    // loss of precision from squaring eight-digit numbers.
    double mean_ = 0, squares_ = 0;
};

}  // namespace recorder
