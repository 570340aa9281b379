// Recordings as taravox_read writes them, made up: runs of any length, with
// drift, noise, pauses and failed polls, to draw without waiting a week for
// one. The rows are the reader's own (rows::formatRow).
#pragma once

#include "rows.h"

#include <QByteArray>
#include <QDateTime>

#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>

namespace synthetic {

// A part of the run, as fractions of it.
struct Stretch {
    double from = 0, to = 0;
    bool holds(double at) const { return at >= from && at < to; }
};

struct Recording {
    QDateTime start = QDateTime(QDate(2026, 12, 28), QTime(0, 0), Qt::UTC);
    qint64 intervalMs = 1000;
    qint64 polls = 3600;              // slots; a pause makes fewer rows
    std::int32_t baseHz = 10'000'000;
    double driftHz = 0;               // added over the whole run, evenly
    double noiseHz = 0;               // each reading off by up to this, either way
    qint64 failEvery = 0;             // a failed poll in so many, 0 for none
    std::optional<Stretch> pause;     // no polls at all: the reader was not running
    std::optional<Stretch> failing;   // every poll fails: the counter was away
    unsigned seed = 1;

    qint64 msecsAt(qint64 k) const { return start.toMSecsSinceEpoch() + k * intervalMs; }
    // The frequency the readings scatter about at slot k.
    double trueHz(qint64 k) const { return baseHz + driftHz * double(k) / double(std::max<qint64>(1, polls - 1)); }
};

// Hands the rows over in order, a chunk of whole lines at a time.
inline void writeRows(const Recording &r, rows::RowFormat format, const std::function<void(const QByteArray &)> &write)
{
    std::mt19937 random(r.seed);
    std::uniform_real_distribution<double> noise(-r.noiseHz, r.noiseHz);
    QByteArray chunk = rows::header(format);
    for (qint64 k = 0; k < r.polls; ++k) {
        const double at = double(k) / double(r.polls);
        if (r.pause && r.pause->holds(at))
            continue;
        rows::Row row;
        row.time = QDateTime::fromMSecsSinceEpoch(r.msecsAt(k), Qt::UTC);
        const bool failed = (r.failing && r.failing->holds(at)) || (r.failEvery && k % r.failEvery == r.failEvery / 2);
        row.status = failed ? rows::Status::NoReply : rows::Status::Ok;
        if (!failed) {
            row.frequencyHz = std::int32_t(std::lround(r.trueHz(k) + noise(random)));
            row.record = {250, std::uint8_t(row.frequencyHz >> 8), std::uint8_t(row.frequencyHz)};
        }
        chunk += rows::formatRow(format, row);
        if (chunk.size() > (1 << 16)) {
            write(chunk);
            chunk.clear();
        }
    }
    write(chunk);
}

inline QByteArray rows(const Recording &r, rows::RowFormat format = rows::RowFormat::Csv)
{
    QByteArray all;
    writeRows(r, format, [&all](const QByteArray &chunk) { all += chunk; });
    return all;
}

}  // namespace synthetic
