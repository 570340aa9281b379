// The rows as the user asked for them, in a file or on standard output: the
// output that RowWriter's rows go through. What the writer meets on the way
// (a pipe closed by its reader, a stop signal while the output was blocked,
// a failed write) ends the run as it must.
#pragma once

#include "row_sink.h"
#include "row_writer.h"
#include "rows.h"

#include <QString>

namespace rowfile {

class RowFile : public rows::RowSink {
public:
    // FILE is appended to; an empty path is standard output.
    RowFile(QString path, rows::RowFormat format, rows::RowOrigin origin);

    // Opens the output. A FIFO waits for its reader here; a stop signal ends
    // the wait, and the run.
    bool start(QString &error) override;
    // The CSV header, as RowWriter::writeHeader() decides.
    void begin() override;
    void take(const rows::Row &row) override;

    // "standard output" or the file's name
    QString name() const { return writer_.name(); }
    // Rows and a status line may then share the terminal.
    bool isTerminal() const { return writer_.isTerminal(); }

private:
    void settle(RowWriter::Result result) const;

    QString path_;
    rows::RowFormat format_;
    rows::RowOrigin origin_;
    RowWriter writer_;
};

}  // namespace rowfile
