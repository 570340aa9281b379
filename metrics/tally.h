// What the metrics say about a run so far: the last good reading, whether the
// last poll was good, and how many polls ended in each status. Every metric
// carries the link and the port, so that two readers on one machine are two
// series.
#pragma once

#include "rows.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

// "taravox.metrics": debug says why a client was dropped.
Q_DECLARE_LOGGING_CATEGORY(lcMetrics)

namespace metrics {

struct LastReading {
    std::int32_t frequencyHz = 0;
    int gateMs = 0;
    qint64 msecsSinceEpoch = 0;   // the row's time
};

class Tally {
public:
    Tally(QString link, QString port) : link_(std::move(link)), port_(std::move(port)) {}

    void add(const rows::Row &row);

    const QString &link() const { return link_; }
    const QString &port() const { return port_; }
    const std::optional<LastReading> &lastReading() const { return last_; }
    bool lastPollOk() const { return lastPollOk_; }
    qint64 polls(rows::Status status) const { return polls_[std::size_t(status)]; }

private:
    QString link_, port_;
    std::optional<LastReading> last_;   // none before the first good reading
    bool lastPollOk_ = false;
    std::array<qint64, 3> polls_{};
};

// The Prometheus text exposition format, version 0.0.4.
inline constexpr char ContentType[] = "text/plain; version=0.0.4; charset=utf-8";
QByteArray exposition(const Tally &tally);

// A label value as the format writes it between its quotes.
QByteArray escapeLabelValue(const QString &value);

}  // namespace metrics
