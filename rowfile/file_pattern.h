// The row file's name with fields of each row's time, so that a long run
// writes a file a day (or an hour): %Y, %m, %d and %H of the row's UTC time,
// and %% for a percent sign. A name without fields is one file, as before.
#pragma once

#include <QString>
#include <QtGlobal>

#include <optional>

namespace rowfile {

class FilePattern {
public:
    // None for a pattern with any other field or a lone % at its end, with
    // the reason in error: a typo would otherwise become a file's name.
    static std::optional<FilePattern> parse(const QString &text, QString &error);

    bool hasFields() const { return hasFields_; }
    // The file a row of that time goes to.
    QString nameAt(qint64 msecsSinceEpoch) const;
    const QString &text() const { return text_; }

private:
    QString text_;
    bool hasFields_ = false;
};

}  // namespace rowfile
