/*
 * Folds each row into running totals and turns them into text when asked, so no row is kept.
 * Failed rows count as polls and stretch the time span, but never reach the frequency figures.
 * Those rest on the count of ok rows, which decides whether they mean anything yet.
 */
#include "summary.h"

#include <algorithm>
#include <cmath>

namespace recorder {

void RunSummary::add(const rows::Row &row)
{
    if (polls_++ == 0)
        first_ = row.time;
    last_ = row.time;
    switch (row.status) {
    case rows::Status::NoReply: ++noReply_; return;
    case rows::Status::NoCounter: ++noCounter_; return;
    case rows::Status::Ok: break;
    }
    const std::int32_t f = row.frequencyHz;
    // The first ok reading replaces the initial 0, which would otherwise stay the minimum of
    // positive readings.
    minimum_ = ok_ == 0 ? f : std::min(minimum_, f);
    maximum_ = ok_ == 0 ? f : std::max(maximum_, f);
    ++ok_;
    // The old mean gives delta and the new one the second factor, so the mean must change between
    // them. Readings 10 and 14 give means 10 and 12 and squares 0, then 4 * 2 = 8, a deviation of
    // sqrt(8 / 1), about 2.8.
    const double delta = f - mean_;
    mean_ += delta / double(ok_);
    squares_ += delta * (f - mean_);
}

std::optional<double> RunSummary::standardDeviation() const
{
    if (ok_ < 2)
        return std::nullopt;
    return std::sqrt(squares_ / double(ok_ - 1));
}

QString RunSummary::deviationText() const
{
    const std::optional<double> deviation = standardDeviation();
    return deviation ? QString::number(*deviation, 'f', 1) : QStringLiteral("n/a");
}

QStringList RunSummary::lines() const
{
    if (polls_ == 0)
        return {QStringLiteral("no polls")};
    QStringList lines;
    lines << QStringLiteral("%1 %2, %3 ok, %4 failed (%5 no-reply, %6 no-counter), from %7 to %8 (%9)")
                 .arg(polls_)
                 .arg(polls_ == 1 ? QStringLiteral("poll") : QStringLiteral("polls"))
                 .arg(ok_)
                 .arg(failed())
                 .arg(noReply_)
                 .arg(noCounter_)
                 .arg(rows::isoTime(first_), rows::isoTime(last_), rows::spanText(first_.msecsTo(last_)));
    if (ok_ == 0)
        lines << QStringLiteral("frequency_hz: no ok rows");
    else
        lines << QStringLiteral("frequency_hz over %1 ok %2: min %3, mean %4, max %5, standard deviation %6")
                     .arg(ok_)
                     .arg(ok_ == 1 ? QStringLiteral("row") : QStringLiteral("rows"))
                     .arg(minimum_)
                     .arg(mean_, 0, 'f', 1)
                     .arg(maximum_)
                     .arg(deviationText());
    return lines;
}

}  // namespace recorder
