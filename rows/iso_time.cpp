#include "iso_time.h"

#include <QDateTime>

namespace rows {

namespace {

constexpr qint64 MsPerDay = 86'400'000;

// Days since 1970-01-01 of a date in the proleptic Gregorian calendar, and back.
qint64 daysFromCivil(int y, int m, int d)
{
    y -= m <= 2;
    const qint64 era = (y >= 0 ? y : y - 399) / 400;
    const int yoe = int(y - era * 400);
    const int doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

void civilFromDays(qint64 z, int &y, int &m, int &d)
{
    z += 719468;
    const qint64 era = (z >= 0 ? z : z - 146096) / 146097;
    const int doe = int(z - era * 146097);
    const int yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y = int(yoe + era * 400) + (m <= 2);
}

void putDigits(char *at, int value, int width)
{
    for (int i = width - 1; i >= 0; --i, value /= 10)
        at[i] = char('0' + value % 10);
}

bool digitsAt(QByteArrayView text, qsizetype at, int width, int &value)
{
    value = 0;
    for (qsizetype i = at; i < at + width; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

std::optional<qint64> parseRowTime(QByteArrayView t)
{
    // "2026-12-30T08:15:02.123Z"
    if (t.size() != 24 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != '.'
        || t[23] != 'Z')
        return std::nullopt;
    int y, mo, d, h, mi, s, ms;
    if (!digitsAt(t, 0, 4, y) || !digitsAt(t, 5, 2, mo) || !digitsAt(t, 8, 2, d) || !digitsAt(t, 11, 2, h)
        || !digitsAt(t, 14, 2, mi) || !digitsAt(t, 17, 2, s) || !digitsAt(t, 20, 3, ms))
        return std::nullopt;
    if (mo < 1 || mo > 12 || d < 1 || d > QDate(y, mo, 1).daysInMonth() || h > 23 || mi > 59 || s > 59)
        return std::nullopt;
    return daysFromCivil(y, mo, d) * MsPerDay + ((h * 60 + mi) * 60 + s) * 1000 + ms;
}

}  // namespace

// The rows' own form, written and read without a QDateTime: the reader hands
// over and the drawing program reads a week of them in well under a second.
QByteArray isoMsecs(qint64 ms)
{
    const qint64 days = ms >= 0 ? ms / MsPerDay : (ms - MsPerDay + 1) / MsPerDay;
    const qint64 inDay = ms - days * MsPerDay;
    int y, m, d;
    civilFromDays(days, y, m, d);
    if (y < 0 || y > 9999)
        return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs).toLatin1();
    char text[] = "0000-00-00T00:00:00.000Z";
    putDigits(text, y, 4);
    putDigits(text + 5, m, 2);
    putDigits(text + 8, d, 2);
    putDigits(text + 11, int(inDay / 3'600'000), 2);
    putDigits(text + 14, int(inDay / 60'000 % 60), 2);
    putDigits(text + 17, int(inDay / 1000 % 60), 2);
    putDigits(text + 20, int(inDay % 1000), 3);
    return QByteArray(text, sizeof text - 1);
}

std::optional<qint64> parseIsoTime(QByteArrayView text)
{
    if (const auto fast = parseRowTime(text))
        return fast;
    const QString iso = QString::fromLatin1(text);
    // A time that says its offset. One that does not is UTC, read so without
    // going through the local zone: there a time may not exist (the hour
    // skipped in spring) or exist twice (the hour repeated in autumn).
    const QString clock = iso.mid(10);
    if (clock.contains(QLatin1Char('Z')) || clock.contains(QLatin1Char('+')) || clock.contains(QLatin1Char('-'))) {
        const QDateTime when = QDateTime::fromString(iso, Qt::ISODateWithMs);
        return when.isValid() ? std::optional<qint64>(when.toMSecsSinceEpoch()) : std::nullopt;
    }
    const QDate date = QDate::fromString(iso.left(10), Qt::ISODate);
    const QTime time = clock.isEmpty() ? QTime(0, 0) : QTime::fromString(clock.mid(1), Qt::ISODateWithMs);
    if (!date.isValid() || !time.isValid() || (!clock.isEmpty() && clock[0] != QLatin1Char('T') && clock[0] != QLatin1Char(' ')))
        return std::nullopt;
    return QDateTime(date, time, Qt::UTC).toMSecsSinceEpoch();
}

}  // namespace rows
