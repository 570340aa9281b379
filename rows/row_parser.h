// The rows whatever taravox_read wrote (CSV or JSON lines), read back line
// by line, each as the one reading it holds.
#pragma once

#include <QByteArrayView>
#include <QtGlobal>

#include <cstdint>

namespace rows {

struct PlotSample {
    qint64 msecsSinceEpoch = 0;   // when the poll ended, UTC
    std::int32_t frequencyHz = 0;
    bool ok = false;              // a failed poll has no frequency
};

// Rows, fed one line at a time (without its line end). The first line that
// is not blank tells CSV from JSON lines; a CSV header, wherever it comes,
// says which column is which, and without one the reader's own order holds.
class RowParser {
public:
    enum class Line { Row, Other, NotARow };   // Other: blank, or a CSV header
    Line parse(QByteArrayView line, PlotSample &sample);

private:
    enum class Format { Unknown, Csv, JsonLines };
    Line parseCsv(QByteArrayView line, PlotSample &sample);
    Format format_ = Format::Unknown;
    qsizetype time_ = 0, status_ = 1, frequency_ = 2;
};

}  // namespace rows
