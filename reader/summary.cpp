/*
 * Keeps the totals of a run row by row, without storing the rows, and words them for the end of
 * the run.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>

namespace reader {

void RunSummary::add(const Row &row)
{
    if (polls_++ == 0)
        first_ = row.time;
    last_ = row.time;
    switch (row.status) {
    // Failed polls return here: they extend the time span but leave the frequency figures alone.
    case Status::NoReply: ++noReply_; return;
    case Status::NoCounter: ++noCounter_; return;
    case Status::Ok: break;
    }
    const std::int32_t f = row.frequencyHz;
    minimum_ = ok_ == 0 ? f : std::min(minimum_, f);
    maximum_ = ok_ == 0 ? f : std::max(maximum_, f);
    ++ok_;
    // Welford's method: 10 then 14 moves the mean from 10 to 12 and adds 4 * 2 = 8 to squares_, so
    // the deviation is sqrt(8 / 1), about 2.8.
    const double delta = f - mean_;
    mean_ += delta / double(ok_);
    squares_ += delta * (f - mean_);
}

double RunSummary::standardDeviation() const
{
    // A single reading has no spread to estimate, and ok_ - 1 would divide by zero.
    return ok_ < 2 ? 0.0 : std::sqrt(squares_ / double(ok_ - 1));
}

QStringList RunSummary::lines() const
{
    if (polls_ == 0)
        return {QStringLiteral("no polls")};
    QStringList lines;
    lines << QStringLiteral("%1 polls, %2 ok, %3 failed (%4 no-reply, %5 no-counter), from %6 to %7 (%8)")
                 .arg(polls_)
                 .arg(ok_)
                 .arg(failed())
                 .arg(noReply_)
                 .arg(noCounter_)
                 .arg(isoTime(first_), isoTime(last_), spanText(first_.msecsTo(last_)));
    if (ok_ == 0)
        lines << QStringLiteral("frequency_hz: no ok rows");
    else
        lines << QStringLiteral("frequency_hz over %1 ok rows: min %2, mean %3, max %4, standard deviation %5")
                     .arg(ok_)
                     .arg(minimum_)
                     .arg(mean_, 0, 'f', 1)
                     .arg(maximum_)
                     .arg(standardDeviation(), 0, 'f', 1);
    return lines;
}

}  // namespace reader
