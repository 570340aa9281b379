/*
 * Checks a file name pattern once, then expands it for any row's time. parse() refuses what
 * nameAt() could not expand, so nameAt() reads the character after a percent sign without
 * checking. Both step over such pairs whole, which makes %%Y a percent sign and a plain Y.
 */
#include "file_pattern.h"

#include <QDateTime>

namespace rowfile {

namespace {

// Each letter here needs its case in nameAt(), where one without would come out as a percent sign.
bool isField(QChar c)
{
    return c == u'Y' || c == u'm' || c == u'd' || c == u'H';
}

}  // namespace

std::optional<FilePattern> FilePattern::parse(const QString &text, QString &error)
{
    FilePattern pattern;
    pattern.text_ = text;
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] != u'%')
            continue;
        if (i + 1 == text.size()) {
            error = QStringLiteral("'%1' ends in a lone %; write %% for a percent sign").arg(text);
            return std::nullopt;
        }
        const QChar field = text[++i];
        if (isField(field)) {
            pattern.hasFields_ = true;
        } else if (field != u'%') {
            error = QStringLiteral("'%1': %%2 is not a field; the fields are %Y, %m, %d and %H (UTC), "
                                   "and %% is a percent sign")
                        .arg(text, field);
            return std::nullopt;
        }
    }
    return pattern;
}

QString FilePattern::nameAt(qint64 msecsSinceEpoch) const
{
    // A name with %% but no fields still needs the pass below, to become a single %.
    if (!hasFields_ && !text_.contains(u'%'))
        return text_;
    // In UTC no hour comes twice when local clocks change, and 86399999 ms is still 1970-01-01.
    const QDateTime time = QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch, Qt::UTC);
    const QDate date = time.date();
    QString name;
    name.reserve(text_.size() + 8);
    for (qsizetype i = 0; i < text_.size(); ++i) {
        if (text_[i] != u'%') {
            name += text_[i];
            continue;
        }
        switch (text_[++i].unicode()) {
        case 'Y': name += QString::number(date.year()).rightJustified(4, u'0'); break;
        case 'm': name += QString::number(date.month()).rightJustified(2, u'0'); break;
        case 'd': name += QString::number(date.day()).rightJustified(2, u'0'); break;
        case 'H': name += QString::number(time.time().hour()).rightJustified(2, u'0'); break;
        default: name += u'%'; break;
        }
    }
    return name;
}

}  // namespace rowfile
