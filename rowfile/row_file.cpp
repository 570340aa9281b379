#include "row_file.h"

#include <utility>

namespace rowfile {

RowFile::RowFile(QString path, rows::RowFormat format, rows::RowOrigin origin)
    : path_(std::move(path)), format_(format), origin_(std::move(origin))
{
}

bool RowFile::start(QString &error)
{
    const RowWriter::Result opened = writer_.open(path_);
    if (opened == RowWriter::Result::Failed) {
        error = writer_.error();
        return false;
    }
    settle(opened);
    return true;
}

void RowFile::begin()
{
    settle(writer_.writeHeader(format_));
}

void RowFile::take(const rows::Row &row)
{
    settle(writer_.write(rows::formatRow(format_, row, origin_)));
}

void RowFile::settle(RowWriter::Result result) const
{
    switch (result) {
    case RowWriter::Result::Written: return;
    case RowWriter::Result::PipeClosed: endRun({rows::RunEnding::Why::Done, {}}); return;   // what was wanted has been read
    case RowWriter::Result::Interrupted: endRun({rows::RunEnding::Why::Stopped, {}}); return;
    case RowWriter::Result::Failed: endRun({rows::RunEnding::Why::Failed, writer_.error()}); return;
    }
}

}  // namespace rowfile
