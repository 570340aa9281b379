// Times as the rows write them, "2026-12-30T08:15:02.123Z", made and read
// without a QDateTime, for the millions of rows a long recording holds.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QtGlobal>

#include <optional>

namespace rows {

// Milliseconds since the epoch as the rows' UTC time.
QByteArray isoMsecs(qint64 ms);

// "2026-12-30T08:15:02.123Z", or any ISO 8601 date and time Qt reads. A time
// without an offset is UTC, as in the rows, whatever TZ says. None for
// anything else.
std::optional<qint64> parseIsoTime(QByteArrayView text);

}  // namespace rows
